/*
 * Table tests for splitting "host:port" text and for parsing the port. SplitHostPort gives either
 * both parts or an error text, SplitHostPortParts gives a fault code along with whatever parts
 * were found, and ParsePort turns the digits into a number. Splitting does not judge the port, so
 * "h:http" splits without a fault and only ParsePort would refuse it.
 */
#include "utils/ip/host_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace hostagent::ip {
namespace {

TEST(SplitHostPort, SplitsOrNamesTheFault) {
  // A null `err` marks a row that must succeed; in the other rows host and port are null and are
  // not read.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"localhost:7071", "localhost", "7071", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"host", nullptr, nullptr, "missing port in address"},
      {"::1:80", nullptr, nullptr, "too many colons in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
  };
  for (const auto& tc : cases) {
    Result<HostPort> r = SplitHostPort(tc.in);
    if (tc.err) {
      EXPECT_NE(r.err.message().find(tc.err), std::string::npos)
          << tc.in << ": " << r.err.message();
    } else {
      ASSERT_TRUE(r.ok()) << tc.in;
      EXPECT_EQ(r.value.host, tc.host);
      EXPECT_EQ(r.value.port, tc.port);
    }
  }
}

// The exact error texts (the agent logs them after "dial tcp "), and the first fault winning
// where an address has several.
TEST(SplitHostPort, ErrorTexts) {
  // Order matters in several rows: "[abc" has no colon at all, so the missing port is named before
  // the missing bracket, while "[::1" has colons and gets the bracket fault.
  struct Case {
    std::string_view in;
    std::string_view err;
  } cases[] = {
      {"", "address : missing port in address"},
      {"[abc", "address [abc: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a:b:80", "address a:b:80: too many colons in address"},
      {"a]:80", "address a]:80: unexpected bracket in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected bracket in address"},
      {"[::1]:8]0", "address [::1]:8]0: unexpected bracket in address"},
  };
  for (const Case& tc : cases) {
    Result<HostPort> r = SplitHostPort(tc.in);
    EXPECT_EQ(r.err.message(), tc.err) << tc.in;
    // On a fault this function hands out no parts, even where the split itself had found some.
    EXPECT_EQ(r.value.host, "") << tc.in;
    EXPECT_EQ(r.value.port, "") << tc.in;
  }
}

// The parts stay available beside the faults that come after the split, for callers with rules
// of their own (the console leaves brackets in a host to the resolver).
TEST(SplitHostPortParts, PartsBesideTheFault) {
  // With brackets the port is all that follows "]:", so "[::1]:80:90" gives "80:90"; without them
  // the last colon divides, so "a:b:80" gives "a:b" and "80". A missing port or bracket leaves
  // both parts empty, but `bracketed` still tells how the input began.
  struct Case {
    std::string_view in;
    SplitFault fault;
    bool bracketed;
    std::string_view host;
    std::string_view port;
  } cases[] = {
      {"localhost:7071", SplitFault::kNone, false, "localhost", "7071"},
      {"[::1]:80", SplitFault::kNone, true, "::1", "80"},
      {"[]:80", SplitFault::kNone, true, "", "80"},
      {":", SplitFault::kNone, false, "", ""},
      {"h:http", SplitFault::kNone, false, "h", "http"},
      {"[::1]:80:90", SplitFault::kTooManyColons, true, "::1", "80:90"},
      {"a:b:80", SplitFault::kTooManyColons, false, "a:b", "80"},
      {"a]:80", SplitFault::kUnexpectedBracket, false, "a]", "80"},
      {"[a[b]:80", SplitFault::kUnexpectedBracket, true, "a[b", "80"},
      {"[::1]:8]0", SplitFault::kUnexpectedBracket, true, "::1", "8]0"},
      {"[abc", SplitFault::kMissingPort, true, "", ""},
      {"[::1]", SplitFault::kMissingPort, true, "", ""},
      {"[::1", SplitFault::kMissingBracket, true, "", ""},
  };
  for (const Case& tc : cases) {
    SplitResult r = SplitHostPortParts(tc.in);
    EXPECT_EQ(r.fault, tc.fault) << tc.in;
    EXPECT_EQ(r.bracketed, tc.bracketed) << tc.in;
    EXPECT_EQ(r.parts.host, tc.host) << tc.in;
    EXPECT_EQ(r.parts.port, tc.port) << tc.in;
  }
}

TEST(ParsePort, DecimalDigitsUpTo65535) {
  // Leading zeros are accepted, signs and spaces are not. The longest row is 2 to the power of 64,
  // which would wrap to 0 in a 64-bit sum and pass as a valid port if overflow went unnoticed.
  struct Case {
    std::string_view in;
    bool ok;
    uint16_t value;
  } cases[] = {
      {"0", true, 0},       {"80", true, 80},    {"65535", true, 65535},
      {"000080", true, 80}, {"65536", false, 0}, {"99999", false, 0},
      {"", false, 0},       {"-1", false, 0},    {"+80", false, 0},
      {" 80", false, 0},    {"80 ", false, 0},   {"0x50", false, 0},
      {"http", false, 0},   {"1e3", false, 0},   {"18446744073709551616", false, 0},
  };
  for (const Case& tc : cases) {
    // 7 is the result of no row, so finding it afterwards proves that a refused input leaves the
    // output untouched.
    uint16_t v = 7;
    EXPECT_EQ(ParsePort(tc.in, &v), tc.ok) << tc.in;
    EXPECT_EQ(v, tc.ok ? tc.value : 7) << tc.in;
  }
}

}  // namespace
}  // namespace hostagent::ip
