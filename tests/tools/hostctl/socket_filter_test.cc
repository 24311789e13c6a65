// The web console's socket search and `hostctl sockets` read a filter with the same checks: the
// same values refused, with the same words, and the first fault of several told first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/hostctl/http/web_query.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {
namespace {

TEST(SocketFilterWords, TheWebSearchAndTheCommandLineAgree) {
  const http::Query cases[] = {
      {{"port", "80"}, {"state", "listen"}, {"proto", "udp6"}, {"pid", "42"}},
      {{"port", "0"}},
      {{"port", "x"}, {"pid", "y"}},
      {{"pid", "y"}, {"port", "x"}},
      {{"proto", "sctp"}, {"port", "x"}},
      // States are read once every other value is: the port is told first.
      {{"state", "OPEN"}, {"port", "x"}},
      {{"state", "OPEN"}, {"state", "SHUT"}},
      {{"state", "time_wait"}, {"listening", "1"}, {"pid", "2147483648"}},
  };
  for (const http::Query& q : cases) {
    std::vector<std::string> args{"sockets"};
    std::string shown;
    for (const auto& [key, value] : q) {
      args.push_back(key == "listening" ? "--listening" : "--" + key + "=" + value);
      shown += key + "=" + value + " ";
    }
    SCOPED_TRACE(shown);
    const ParseOutcome parsed = ParseArgs(args);
    const auto search = http::DecodeSocketSearch(q);
    ASSERT_EQ(search.ok(), parsed.action == ParseOutcome::Action::kRun) << parsed.error;
    if (search.ok()) {
      EXPECT_EQ(search.value.params, SocketListParams(parsed.options.sockets));
    } else {
      EXPECT_EQ("--" + search.err.message(), parsed.error);
    }
  }
}

}  // namespace
}  // namespace hostagent::hostctl
