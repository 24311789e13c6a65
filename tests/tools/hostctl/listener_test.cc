#include "tools/hostctl/listener.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace hostagent::hostctl {
namespace {

// The console's own rules over the shared split, and its own error texts.
TEST(ParseListenAddress, HostPortAndErrorTexts) {
  struct Case {
    std::string_view in;
    std::string_view host;
    uint16_t port;
    std::string_view err;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:7071", "127.0.0.1", 7071, ""},
      {":0", "", 0, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"localhost:00080", "localhost", 80, ""},
      // Brackets inside an unbracketed host are the resolver's to refuse.
      {"a]:80", "a]", 80, ""},
      {"[a[b]:80", "a[b", 80, ""},
      {"host", "", 0, R"(bad listen address "host": missing port)"},
      {"[::1]", "", 0, R"(bad listen address "[::1]": missing port)"},
      {"[::1]x:80", "", 0, R"(bad listen address "[::1]x:80": missing port)"},
      {"[abc", "", 0, R"(bad listen address "[abc": missing ']')"},
      {"[::1", "", 0, R"(bad listen address "[::1": missing ']')"},
      {"[]:80", "", 0, R"(bad listen address "[]:80": empty host in brackets)"},
      {"[]:80:90", "", 0, R"(bad listen address "[]:80:90": empty host in brackets)"},
      {"::1:80", "", 0,
       R"(bad listen address "::1:80": an IPv6 address needs brackets, as in [::1]:7071)"},
      {"[::1]:80:90", "", 0,
       R"(bad listen address "[::1]:80:90": the port must be a number from 0 to 65535)"},
      {"[::1]:8]0", "", 0,
       R"(bad listen address "[::1]:8]0": the port must be a number from 0 to 65535)"},
      {"h:65536", "", 0,
       R"(bad listen address "h:65536": the port must be a number from 0 to 65535)"},
      {"h:000080", "", 0,
       R"(bad listen address "h:000080": the port must be a number from 0 to 65535)"},
      {"h:", "", 0, R"(bad listen address "h:": the port must be a number from 0 to 65535)"},
      {"h:http", "", 0,
       R"(bad listen address "h:http": the port must be a number from 0 to 65535)"},
  };
  for (const Case& tc : cases) {
    Result<ListenAddress> r = ParseListenAddress(tc.in);
    EXPECT_EQ(r.err.message(), tc.err) << tc.in;
    EXPECT_EQ(r.value.host, tc.host) << tc.in;
    EXPECT_EQ(r.value.port, tc.port) << tc.in;
  }
}

}  // namespace
}  // namespace hostagent::hostctl
