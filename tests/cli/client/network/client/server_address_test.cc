#include <gtest/gtest.h>

#include "cli/client/network/client/dial.h"

namespace hostagent::client {
namespace {

// Only the exact prefix "tls://" asks for TLS; everything else is dialled as written, so plain
// addresses, and bad ones, fail or succeed exactly as before.
TEST(ServerAddress, TLSSchemeIsTheOnlyPrefixRead) {
  struct Case {
    const char* addr;
    bool tls;
    const char* hostPort;
  } cases[] = {
      {"localhost:7071", false, "localhost:7071"},
      {"[::1]:7071", false, "[::1]:7071"},
      {"10.0.0.1:7071", false, "10.0.0.1:7071"},
      {"tls://agents.example.com:7443", true, "agents.example.com:7443"},
      {"tls://[::1]:7443", true, "[::1]:7443"},
      {"tls://127.0.0.1:7443", true, "127.0.0.1:7443"},
      {"tls://", true, ""},
      {"TLS://host:1", false, "TLS://host:1"},
      {"tcp://host:1", false, "tcp://host:1"},
      {" tls://host:1", false, " tls://host:1"},
      {"tls:/host:1", false, "tls:/host:1"},
  };
  for (const Case& c : cases) {
    ServerAddress got = ParseServerAddress(c.addr);
    EXPECT_EQ(got.tls, c.tls) << c.addr;
    EXPECT_EQ(got.hostPort, c.hostPort) << c.addr;
  }
}

// A TLS address whose TCP part is bad fails as the plain dial of that part does.
TEST(ServerAddress, BadTLSAddressFailsLikeItsPlainPart) {
  struct Case {
    const char* addr;
    const char* err;
  } cases[] = {
      {"tls://host", "dial tcp address host: missing port in address"},
      {"tls://127.0.0.1:99999", "dial tcp 127.0.0.1:99999: address 99999: invalid port"},
  };
  for (const Case& c : cases) {
    auto got = DialServer(c.addr);
    EXPECT_FALSE(got.ok()) << c.addr;
    EXPECT_EQ(got.err.message(), c.err) << c.addr;
    EXPECT_EQ(got.value, nullptr);
  }
}

}  // namespace
}  // namespace hostagent::client
