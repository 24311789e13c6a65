// The web console's gate and bounds in parts: the names a Host or Origin header may give, the
// groups clients are counted in, the owner of a local peer's socket, and the bytes an output
// queue holds while a slow reader takes a little at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "tools/hostctl/http/host_check.h"
#include "tools/hostctl/http/peer.h"
#include "tools/hostctl/hub/conns.h"

namespace hostagent::hostctl {
namespace {

sockaddr_storage Addr(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':') != nullptr) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6.sin6_addr);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
  }
  return ss;
}

TEST(HostCheck, NamesThisHubAndNothingElse) {
  const http::HostCheck check({"console.example", "myhost"});
  struct Case {
    const char* host;
    const char* local;
    bool loopback;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", true, true},
      {"127.0.0.1", "127.0.0.1", true, true},
      {"localhost:8080", "127.0.0.1", true, true},
      {"LocalHost.", "127.0.0.1", true, true},
      {"[::1]:8080", "::1", true, true},
      {"console.example:443", "10.0.0.5", false, true},
      {"MYHOST", "10.0.0.5", false, true},
      {"10.0.0.5:8080", "10.0.0.5", false, true},
      // A name resolving here that the hub was not told of: DNS rebinding.
      {"rebind.attacker.example:8080", "127.0.0.1", true, false},
      {"localhost:8080", "10.0.0.5", false, false},
      {"127.0.0.2:8080", "127.0.0.1", true, false},
      {"console.example.attacker.example", "10.0.0.5", false, false},
      {"127.0.0.1:80@evil", "127.0.0.1", true, false},
      {"127.0.0.1:", "127.0.0.1", true, false},
      {"[::1", "::1", true, false},
      {"", "127.0.0.1", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check.AllowsHost(c.host, c.local, c.loopback), c.allowed) << c.host;
  }
  // An origin must be the page's own: the scheme, then the Host header's very authority.
  EXPECT_TRUE(check.AllowsOrigin("http://127.0.0.1:8080", "127.0.0.1:8080", "127.0.0.1", true));
  EXPECT_TRUE(check.AllowsOrigin("https://Console.Example", "console.example", "10.0.0.5", false));
  EXPECT_FALSE(check.AllowsOrigin("http://evil.example", "127.0.0.1:8080", "127.0.0.1", true));
  EXPECT_FALSE(check.AllowsOrigin("http://127.0.0.1:9", "127.0.0.1:8080", "127.0.0.1", true));
  EXPECT_FALSE(check.AllowsOrigin("null", "127.0.0.1:8080", "127.0.0.1", true));
  EXPECT_FALSE(check.AllowsOrigin("file://", "", "127.0.0.1", true));
  EXPECT_TRUE(check.AllowsOrigin("http://localhost:1", "", "127.0.0.1", true));
  EXPECT_TRUE(http::CheckAllowedHostName("console.example").ok());
  EXPECT_FALSE(http::CheckAllowedHostName("a b").ok());
  EXPECT_FALSE(http::CheckAllowedHostName("").ok());
}

TEST(ClientGroup, CheapAddressesFoldTogether) {
  struct Case {
    const char* peer;
    bool local;
    std::optional<uid_t> uid;
    const char* group;
  } cases[] = {
      {"127.0.0.1", true, 0, "uid 0"},
      {"127.4.5.6", true, 0, "uid 0"},
      {"127.4.5.6", true, 1000, "uid 1000"},
      {"127.4.5.6", true, std::nullopt, "local"},
      {"192.0.2.7", false, std::nullopt, "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", false, std::nullopt, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb::99", false, std::nullopt, "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.7", false, std::nullopt, "192.0.2.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::ClientGroup(Addr(c.peer, 1234), c.local, c.uid), c.group) << c.peer;
  }
  EXPECT_TRUE(http::IsLocalPeer(Addr("10.0.0.5", 80), Addr("127.9.9.9", 5)));
  EXPECT_TRUE(http::IsLocalPeer(Addr("10.0.0.5", 80), Addr("10.0.0.5", 5)));
  EXPECT_TRUE(http::IsLocalPeer(Addr("::1", 80), Addr("::ffff:127.0.0.1", 5)));
  EXPECT_FALSE(http::IsLocalPeer(Addr("10.0.0.5", 80), Addr("10.0.0.6", 5)));
  EXPECT_TRUE(http::WebUidAllowed(1000, 1000));
  EXPECT_TRUE(http::WebUidAllowed(1000, 0));
  EXPECT_FALSE(http::WebUidAllowed(1000, 65534));
}

TEST(PeerUid, TheOwnerOfALoopbackPeersSocketIsThisUser) {
  if (!http::ProbePeerUid().ok()) GTEST_SKIP() << "no sock_diag here";
  int server = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  ASSERT_GE(client, 0);
  // A dual-stack listener: the peer's IPv4 socket is seen as a mapped address.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&any), &len), 0);
  sockaddr_storage to = Addr("127.0.0.1", ntohs(any.sin6_port));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)), 0);
  int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t a = sizeof local;
  socklen_t b = sizeof peer;
  ASSERT_EQ(getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &a), 0);
  ASSERT_EQ(getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &b), 0);
  EXPECT_EQ(http::LocalPeerUid(local, peer), geteuid());
  // Another 4-tuple is no socket: nothing is told.
  reinterpret_cast<sockaddr_in6&>(peer).sin6_port = htons(1);
  EXPECT_EQ(http::LocalPeerUid(local, peer), std::nullopt);
  close(accepted);
  close(client);
  close(server);
}

TEST(Outbox, WhatASlowReaderWasSentIsNotHeld) {
  // Answers keep coming while the reader takes a little less than them: the queue never
  // drains, and the bytes it sent must not stay behind the ones it has not.
  constexpr size_t kBound = 1 << 20;
  Outbox out;
  const std::string piece(64 * 1024, 'x');
  const auto t = Clock::now();
  size_t sent = 0;
  for (int i = 0; i < 2000; i++) {
    if (!out.AddWithin(piece, kBound, t)) break;
    const size_t took = std::min(out.size(), piece.size() - (i % 2 == 0 ? 1024 : 0));
    out.Took(took, t);
    sent += took;
    ASSERT_LE(out.data.capacity(), kBound) << "after " << sent << " bytes sent";
  }
  EXPECT_GT(sent, 100u * kBound);
  // Past the bound in unsent bytes, nothing more is taken.
  Outbox full;
  EXPECT_TRUE(full.AddWithin(std::string(kBound, 'y'), kBound, t));
  EXPECT_FALSE(full.AddWithin("z", kBound, t));
  EXPECT_EQ(full.size(), kBound);
}

}  // namespace
}  // namespace hostagent::hostctl
