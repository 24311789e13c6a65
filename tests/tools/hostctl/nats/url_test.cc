/*
 * Checks how a NATS server address is split into its parts, and that bad ones are refused. Both
 * tests run a table through ParseUrl, and the second also gives comma-separated lists to
 * ParseUrls. A Result is tested with ok() before its value is read, so a failed parse shows its
 * message instead of a row of wrong fields.
 */
#include "tools/hostctl/nats/url.h"

#include <gtest/gtest.h>

#include <string>

namespace hostagent::nats {
namespace {

TEST(NatsUrl, ReadsSchemeHostPortAndCredentials) {
  struct Case {
    std::string text;
    bool tls;
    std::string host;
    uint16_t port;
    std::string user, password;
    // Tells a user with a password from a lone token: "tok3n@h:2" puts the word in `user` and
    // leaves this false.
    bool hasPassword;
  } cases[] = {
      {"nats://10.0.0.1:4333", false, "10.0.0.1", 4333, "", "", false},
      {"10.0.0.1", false, "10.0.0.1", 4222, "", "", false},
      {"tls://nats.example:7422", true, "nats.example", 7422, "", "", false},
      {"nats://alice:s3cret@h:1", false, "h", 1, "alice", "s3cret", true},
      {"nats://alice:p%40ss%3Aw@h", false, "h", 4222, "alice", "p@ss:w", true},
      {"nats://tok3n@h:2", false, "h", 2, "tok3n", "", false},
      {"nats://[::1]:4223", false, "::1", 4223, "", "", false},
      {"nats://[::1]", false, "::1", 4222, "", "", false},
      {"nats://::1", false, "::1", 4222, "", "", false},
      {"nats://u:p@w@h:3", false, "h", 3, "u", "p@w", true},
      {"nats://h:5/", false, "h", 5, "", "", false},
  };
  // The last @ ends the credentials: "u:p@w@h:3" gives password "p@w" and host "h".
  for (const auto& c : cases) {
    Result<ServerUrl> u = ParseUrl(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.err.message();
    EXPECT_EQ(u.value.tls, c.tls) << c.text;
    EXPECT_EQ(u.value.host, c.host) << c.text;
    EXPECT_EQ(u.value.port, c.port) << c.text;
    EXPECT_EQ(u.value.user, c.user) << c.text;
    EXPECT_EQ(u.value.password, c.password) << c.text;
    EXPECT_EQ(u.value.hasPassword, c.hasPassword) << c.text;
  }
}

// A bad address is named in the error, and a password never is.
TEST(NatsUrl, RefusesBadAddressesWithoutShowingSecrets) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"http://h:1", "unknown scheme http"},
      {"nats://h:0", "invalid port 0"},
      {"nats://h:70000", "invalid port"},
      {"nats://h:x", "invalid port"},
      {"nats://:4222", "missing host"},
      {"nats://user:hunter2@h:1/path", "a path or query is not allowed"},
      {"nats://user:hunter2%zz@h:1", "bad escape in the password"},
      {"nats://:hunter2@h:1", "empty user or token"},
  };
  for (const auto& c : cases) {
    Result<ServerUrl> u = ParseUrl(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_NE(u.err.message().find(c.err), std::string::npos) << c.text << ": " << u.err.message();
    // Rows that carry a password all use "hunter2", so one search covers them.
    EXPECT_EQ(u.err.message().find("hunter2"), std::string::npos) << u.err.message();
  }
  // The blank and the trailing comma are dropped, which leaves two servers; below, a list without
  // entries fails, and so does one with a single bad entry.
  Result<std::vector<ServerUrl>> list = ParseUrls("nats://a:1, tls://b:2 ,");
  ASSERT_TRUE(list.ok()) << list.err.message();
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[1].HostPort(), "b:2");
  EXPECT_FALSE(ParseUrls(" , ").ok());
  EXPECT_FALSE(ParseUrls("nats://a:1,ftp://b").ok());
}

}  // namespace
}  // namespace hostagent::nats
