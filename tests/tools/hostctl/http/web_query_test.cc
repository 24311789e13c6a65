// A search's query read with the console's own checks and written again as the params an agent
// is sent: nothing of the query goes to an agent as it came.
#include "tools/hostctl/http/web_query.h"

#include <gtest/gtest.h>

namespace hostagent::hostctl::http {
namespace {

// The table compares the params text whole, so member order and spacing count too. Repeated ports
// gather into one array in the order given, with "0443" read as decimal 443, while "listen" comes
// out in upper case and "TCP6" in lower. A false listening leaves the key out instead of writing
// false, and true followed by false still gives true.
TEST(SocketSearch, WritesTheFilterAnew) {
  struct Case {
    Query query;
    const char* params;
    // The timeout travels beside the params, not in them: 250 is read from the query while the
    // params stay "{}", and 10000 applies when none is given.
    int64_t timeoutMs;
  } cases[] = {
      {{}, "{}", 10000},
      {{{"port", "443"}, {"listening", "1"}}, R"({"ports":[443],"listening":true})", 10000},
      {{{"port", "80"}, {"port", "0443"}, {"state", "listen"}, {"proto", "TCP6"}, {"pid", "7"}},
       R"({"ports":[80,443],"states":["LISTEN"],"protos":["tcp6"],"pids":[7]})",
       10000},
      {{{"listening", "0"}, {"timeout_ms", "250"}}, "{}", 250},
      {{{"listening", "true"}, {"listening", "false"}}, R"({"listening":true})", 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto s = DecodeSocketSearch(c.query);
    ASSERT_TRUE(s.ok()) << s.err.message();
    EXPECT_EQ(s.value.params, c.params);
    EXPECT_EQ(s.value.timeoutMs, c.timeoutMs);
  }
}

// Each value must be a single plain number or known word: a list such as "80,443", an exponent or
// trailing text refuses the whole search.
TEST(SocketSearch, RefusesWhatTheConsoleRefuses) {
  struct Case {
    Query query;
    const char* error;  // a fragment of it
  } cases[] = {
      {{{"port", "0"}}, "port needs a port number from 1 to 65535, not \"0\""},
      {{{"port", "65536"}}, "not \"65536\""},
      {{{"port", "80,443"}}, "not \"80,443\""},
      {{{"port", ""}}, "port needs"},
      {{{"state", "OPEN"}}, "state needs one of ESTABLISHED"},
      {{{"proto", "sctp"}}, "proto needs one of tcp"},
      {{{"pid", "-1"}}, "pid needs a process id"},
      {{{"pid", "1 --all"}}, "pid needs a process id"},
      {{{"listening", "yes"}}, "listening takes 1 or 0"},
      {{{"timeout_ms", "0"}}, "timeout_ms takes"},
      {{{"timeout_ms", "999999999"}}, "timeout_ms takes"},
      {{{"timeout_ms", "1e3"}}, "timeout_ms takes"},
      // Parameters of no meaning here, those that might pick agents or methods included.
      {{{"method", "process.kill"}}, "unknown parameter \"method\""},
      {{{"all", "1"}}, "unknown parameter \"all\""},
      {{{"--json", ""}}, "unknown parameter \"--json\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto s = DecodeSocketSearch(c.query);
    // Stops the test here, since an accepted query would have no error text to search.
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.err.message().find(c.error), std::string::npos) << s.err.message();
  }
}

// The id is required and must not be empty, the address may be left out, and an unknown parameter
// refuses the pick even beside a valid id.
TEST(HostPick, TakesAnIdAndAnAddress) {
  auto both = DecodeHostPick({{"id", "abc"}, {"address", "10.0.0.1:5000"}});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value.id, "abc");
  EXPECT_EQ(both.value.address, "10.0.0.1:5000");
  EXPECT_TRUE(DecodeHostPick({{"id", "abc"}}).ok());
  EXPECT_FALSE(DecodeHostPick({}).ok());
  EXPECT_FALSE(DecodeHostPick({{"id", ""}}).ok());
  EXPECT_FALSE(DecodeHostPick({{"id", "abc"}, {"method", "x"}}).ok());
}

}  // namespace
}  // namespace hostagent::hostctl::http
