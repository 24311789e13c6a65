#include "cli/client/network/client/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace hostagent::client {
namespace {

// Dials land in the backlog of a loopback listener of one address family.
using support::LoopbackServer;

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// The link's socket options, read back from a dialled socket of each family. The user timeout
// equals the keep-alive budget (15 s idle + 9 probes 15 s apart), so that a server that vanishes
// while data waits for its acknowledgement, when no probe is sent, is noticed as soon as one that
// vanishes while the link is idle.
TEST(Dial, SetsLinkSocketOptions) {
  struct Option {
    const char* name;
    int level;
    int option;
    int want;
  } options[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 9},
      {"TCP_USER_TIMEOUT (ms)", IPPROTO_TCP, TCP_USER_TIMEOUT, 150000},
  };
  struct Family {
    int family;
    const char* host;
  } families[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "[::1]"}};
  for (const auto& f : families) {
    LoopbackServer listener(0, f.family);
    if (!listener.ok()) {
      ASSERT_EQ(f.family, AF_INET6) << "no IPv4 loopback";
      continue;  // a host without IPv6
    }
    std::string addr = std::string(f.host) + ":" + std::to_string(listener.Port());
    Result<int> fd = DialTCP(addr);
    ASSERT_TRUE(fd.ok()) << addr << ": " << fd.err.message();
    for (const auto& o : options) {
      EXPECT_EQ(IntOption(fd.value, o.level, o.option), o.want) << addr << " " << o.name;
    }
    EXPECT_NE(fcntl(fd.value, F_GETFD) & FD_CLOEXEC, 0) << addr;
    close(fd.value);
  }
}

// A port is a decimal number from 0 to 65535 and nothing else; anything else fails the dial
// with an error that names it, instead of being read as some other port.
TEST(Dial, RejectsPortsThatAreNotDecimalNumbersInRange) {
  struct Case {
    std::string addr;
    std::string err;
  } cases[] = {
      {"127.0.0.1:99999", "dial tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: address 65536: invalid port"},
      {"127.0.0.1:4294974367", "dial tcp 127.0.0.1:4294974367: address 4294974367: invalid port"},
      {"127.0.0.1:18446744073709551616", "address 18446744073709551616: invalid port"},
      {"127.0.0.1:" + std::string(400, '9'), "address " + std::string(400, '9') + ": invalid port"},
      {"127.0.0.1:" + std::string(30, '0') + "65536",
       "address " + std::string(30, '0') + "65536: invalid port"},
      {"127.0.0.1:-1", "address -1: invalid port"},
      {"127.0.0.1:-0", "address -0: invalid port"},
      {"127.0.0.1:+80", "address +80: invalid port"},
      {"127.0.0.1: 80", "address  80: invalid port"},
      {"127.0.0.1:80 ", "address 80 : invalid port"},
      {"127.0.0.1:8\t0", "address 8\t0: invalid port"},
      {"127.0.0.1:http", "address http: invalid port"},
      {"127.0.0.1:0x50", "address 0x50: invalid port"},
      {"127.0.0.1:1e3", "address 1e3: invalid port"},
      {"127.0.0.1:\xef\xbc\x98\xef\xbc\x90", "address \xef\xbc\x98\xef\xbc\x90: invalid port"},
      {"[::1]:99999", "dial tcp [::1]:99999: address 99999: invalid port"},
      // Checked before the host is looked up.
      {"no.such.host.invalid:70000", "dial tcp no.such.host.invalid:70000: address 70000"},
      {"127.0.0.1:", "dial tcp 127.0.0.1:: missing port"},
  };
  for (const auto& tc : cases) {
    Result<int> r = DialTCP(tc.addr);
    ASSERT_FALSE(r.ok()) << tc.addr;
    EXPECT_NE(r.err.message().find(tc.err), std::string::npos)
        << tc.addr << " gave: " << r.err.message();
  }
}

TEST(Dial, DialsEveryPortInRange) {
  LoopbackServer listener(0, AF_INET);
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string(listener.Port());
  // Listening: these connect.
  for (const std::string& addr :
       {"127.0.0.1:" + port, "127.0.0.1:000" + port, "localhost:" + port}) {
    Result<int> r = DialTCP(addr);
    ASSERT_TRUE(r.ok()) << addr << ": " << r.err.message();
    close(r.value);
  }
  // The ends of the range are dialled as they are; nobody listens on port 0.
  Result<int> zero = DialTCP("127.0.0.1:0");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.err.message().rfind("dial tcp 127.0.0.1:0: connect: ", 0), 0u)
      << zero.err.message();
  Result<int> top = DialTCP("127.0.0.1:65535");
  if (top.ok()) {
    close(top.value);
  } else {
    EXPECT_EQ(top.err.message().rfind("dial tcp 127.0.0.1:65535: connect: ", 0), 0u)
        << top.err.message();
  }
}

// A resolved list of loopback IPv4 addresses, in order, as getaddrinfo hands them out.
class AddressList {
 public:
  explicit AddressList(const std::vector<uint16_t>& ports)
      : addrs_(ports.size()), infos_(ports.size()) {
    for (size_t i = 0; i < ports.size(); i++) {
      addrs_[i].sin_family = AF_INET;
      addrs_[i].sin_port = htons(ports[i]);
      addrs_[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      infos_[i].ai_family = AF_INET;
      infos_[i].ai_socktype = SOCK_STREAM;
      infos_[i].ai_protocol = IPPROTO_TCP;
      infos_[i].ai_addrlen = sizeof(sockaddr_in);
      infos_[i].ai_addr = reinterpret_cast<sockaddr*>(&addrs_[i]);
      infos_[i].ai_next = i + 1 < ports.size() ? &infos_[i + 1] : nullptr;
    }
  }
  const addrinfo* get() const { return infos_.empty() ? nullptr : &infos_[0]; }

 private:
  std::vector<sockaddr_in> addrs_;
  std::vector<addrinfo> infos_;
};

// A listener whose accept queue is full, so that the kernel drops further handshakes and a
// dial to it hangs as one to a host that has gone from the network does.
class BlackHole {
 public:
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Fill the queue: dials that connect stay open, never accepted, until one times out.
    for (int i = 0; i < 16; i++) {
      AddressList self({port_});
      Result<int> fd = DialEach(self.get(), std::chrono::milliseconds(200));
      if (!fd.ok()) {
        full_ = fd.err.message().find("timed out") != std::string::npos;
        return;
      }
      held_.push_back(fd.value);
    }
  }
  ~BlackHole() {
    for (int fd : held_) close(fd);
    close(fd_);
  }
  bool full() const { return full_; }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> held_;
};

// A name that resolves to several hubs must reach a live one whatever the earlier addresses
// do: refuse at once, or swallow the handshake until the per-address bound.
TEST(Dial, TriesEachAddressUntilOneConnects) {
  LoopbackServer live;
  ASSERT_TRUE(live.ok());
  BlackHole hole;
  ASSERT_TRUE(hole.full()) << "could not make a listener that drops handshakes";
  const auto bound = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::vector<uint16_t> ports;
    bool ok;
    std::string err;  // part of the error when !ok
  } cases[] = {
      {"refused, then live", {support::UnusedPort(), live.Port()}, true, ""},
      {"silent, then live", {hole.Port(), live.Port()}, true, ""},
      {"refused, silent, live", {support::UnusedPort(), hole.Port(), live.Port()}, true, ""},
      {"live first", {live.Port(), hole.Port()}, true, ""},
      {"refused only", {support::UnusedPort()}, false, ": connect: connection refused"},
      {"refused, then silent",
       {support::UnusedPort(), hole.Port()},
       false,
       "127.0.0.1:" + std::to_string(hole.Port()) + ": connect: timed out after 300ms"},
  };
  for (const auto& c : cases) {
    AddressList list(c.ports);
    auto start = std::chrono::steady_clock::now();
    Result<int> fd = DialEach(list.get(), bound);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
    if (!c.ok) {
      EXPECT_FALSE(fd.ok()) << c.name;
      EXPECT_NE(fd.err.message().find(c.err), std::string::npos)
          << c.name << ": " << fd.err.message();
      continue;
    }
    ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.err.message();
    // The socket handed out blocks again, as the link's reader and writer expect.
    EXPECT_EQ(fcntl(fd.value, F_GETFL) & O_NONBLOCK, 0) << c.name;
    int accepted = live.Accept();
    EXPECT_GE(accepted, 0) << c.name;
    if (accepted >= 0) close(accepted);
    close(fd.value);
  }
  EXPECT_FALSE(DialEach(nullptr, bound).ok());
}

}  // namespace
}  // namespace hostagent::client
