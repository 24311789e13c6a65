#include "utils/ip/lookup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace hostagent::ip {
namespace {

// Numeric hosts need no name server: each family answers, and only stream sockets come back; a
// port that is not a number is refused by the resolver itself, with its reason as the text.
TEST(LookupTCP, NumericHostsAndPorts) {
  struct Case {
    const char* host;
    const char* port;
    int family;  // 0: refused
  } cases[] = {
      {"127.0.0.1", "4222", AF_INET},
      {"::1", "4222", AF_INET6},
      {"127.0.0.1", "http", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.host) + " " + tc.port);
    Result<addrinfo*> r = LookupTCP(tc.host, tc.port);
    if (tc.family == 0) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.value, nullptr);
      EXPECT_FALSE(r.err.message().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err.message();
    ASSERT_NE(r.value, nullptr);
    for (addrinfo* ai = r.value; ai != nullptr; ai = ai->ai_next) {
      EXPECT_EQ(ai->ai_family, tc.family);
      EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
    }
    freeaddrinfo(r.value);
  }
}

}  // namespace
}  // namespace hostagent::ip
