// The socket listing's two sources on a fake process root, where a stand-in for the kernel's
// sock_diag answers from the same sockets that the fake text tables list, written as the kernel
// writes them: both give the same entries, for states, addresses and names that live sockets
// rarely show. And the parts each process costs: no more than its sockets need.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "procinfo/sock_diag.h"
#include "procinfo/socket_scanner.h"
#include "procinfo/sockets.h"
#include "tests/procinfo/diag_fixture.h"
#include "tests/procinfo/socket_fixture.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcTree;
using testing::FakeKernel;
using testing::InetSock;
using testing::RelaySource;
using testing::ScriptedSource;
using testing::Show;
using testing::UnixSock;

// "ADDR:PORT" as the kernel writes it: each 32-bit word of the address in host byte order.
std::string KernelHex(const InetSock& s, bool local) {
  uint8_t b[16] = {};
  inet_pton(s.family, (local ? s.local : s.remote).c_str(), b);
  const int words = s.family == AF_INET ? 1 : 4;
  std::string out;
  char buf[8];
  for (int w = 0; w < words; ++w) {
    for (int i = 3; i >= 0; --i) {
      std::snprintf(buf, sizeof buf, "%02X", b[w * 4 + i]);
      out += buf;
    }
  }
  std::snprintf(buf, sizeof buf, ":%04X", local ? s.localPort : s.remotePort);
  return out + buf;
}

std::string KernelInetLine(const InetSock& s) {
  char state[4];
  std::snprintf(state, sizeof state, "%02X", s.state);
  return support::InetLine(KernelHex(s, true), KernelHex(s, false), state, std::to_string(s.inode));
}

// The line(s) the kernel writes into net/unix: a name with newlines makes more than one.
std::string KernelUnixLine(const UnixSock& s) {
  char type[8];
  std::snprintf(type, sizeof type, "%04X", s.type);
  std::string name;
  if (s.name) {
    const std::string& n = *s.name;
    size_t i = 0, len = n.size();
    if (!n.empty() && n[0] != '\0') {
      --len;
    } else {
      name += '@';
      i = 1;
    }
    for (; i < len; ++i) name += n[i] == '\0' ? '@' : n[i];
  }
  std::string line = support::UnixLine(type, std::to_string(s.inode));
  return s.name ? line + " " + name : line;
}

// Writes the kernel's sockets as the five text tables of pid, in the kernel's order (a TCP
// table lists its listeners first).
void WriteTables(FakeProcTree& p, int pid, const FakeKernel& k) {
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<std::string> tcp, udp;
    for (bool listeners : {true, false}) {
      for (const InetSock& s : k.tcp) {
        if (s.family == family && (s.state == 10) == listeners) tcp.push_back(KernelInetLine(s));
      }
    }
    for (const InetSock& s : k.udp) {
      if (s.family == family) udp.push_back(KernelInetLine(s));
    }
    p.Table(pid, family == AF_INET ? "tcp" : "tcp6", tcp);
    p.Table(pid, family == AF_INET ? "udp" : "udp6", udp);
  }
  std::vector<std::string> unixLines;
  for (const UnixSock& s : k.unix) unixLines.push_back(KernelUnixLine(s));
  p.Table(pid, "unix", unixLines);
}

std::string Name(const char* bytes, size_t n) {
  return std::string(bytes, n);
}

// A namespace with sockets of every shape; inodes from 100 up.
FakeKernel Everything() {
  FakeKernel k;
  k.tcp = {
      {AF_INET, 1, 101, "10.0.0.1", 443, "10.0.0.9", 50001},
      {AF_INET, 10, 100, "0.0.0.0", 443, "0.0.0.0", 0},
      {AF_INET, 6, 0, "10.0.0.1", 443, "10.0.0.8", 50000},  // TIME_WAIT: no inode
      {AF_INET, 2, 102, "10.0.0.1", 40000, "192.0.2.1", 80},
      {AF_INET, 3, 103, "10.0.0.1", 443, "10.0.0.7", 50002},
      {AF_INET, 4, 104, "10.0.0.1", 443, "10.0.0.6", 50003},
      {AF_INET, 5, 105, "10.0.0.1", 443, "10.0.0.5", 50004},
      {AF_INET, 7, 106, "10.0.0.1", 443, "10.0.0.4", 50005},
      {AF_INET, 8, 107, "10.0.0.1", 443, "10.0.0.3", 50006},
      {AF_INET, 9, 108, "10.0.0.1", 443, "10.0.0.2", 50007},
      {AF_INET, 11, 109, "10.0.0.1", 443, "10.0.0.10", 50008},
      {AF_INET6, 10, 110, "::", 8080, "::", 0},
      {AF_INET6, 10, 111, "2001:db8::1", 8443, "::", 0},
      {AF_INET6, 1, 112, "::ffff:10.0.0.1", 8080, "::ffff:10.0.0.2", 40001},
      {AF_INET6, 1, 113, "fe80::1:0:0:2", 8080, "2001:db8:0:0:1::3", 40002},
      {AF_INET, 10, 114, "127.0.0.1", 9000, "0.0.0.0", 0},
  };
  k.udp = {
      {AF_INET, 7, 120, "0.0.0.0", 53, "0.0.0.0", 0},
      {AF_INET, 1, 121, "10.0.0.1", 40000, "10.0.0.53", 53},
      {AF_INET6, 7, 122, "::1", 5353, "::", 0},
      {AF_INET6, 1, 123, "::ffff:127.0.0.1", 6000, "::ffff:127.0.0.2", 6001},
  };
  k.unix = {
      {1, 130, std::string("/run/app.sock") + '\0'},
      {1, 131, Name("\0abstract", 9)},
      {2, 132, {}},
      {5, 133, Name("\0a\0b", 4)},
      {1, 134, std::string("/run/with space") + '\0'},
      {1, 135, std::string("/run/new\nline") + '\0'},
      {1, 136, Name("\0tab\there", 9)},
      {1, 137, Name("\0nl\n0: 0 0 0 0001 01 130 /forged", 32)},
      {0x0A, 138, std::string("/run/type-a") + '\0'},
      {0x10, 139, std::string("/run/type-16") + '\0'},
      {1, 140, std::string("\n/leading") + '\0'},
      {2, 141,
       Name("\0"
            "00001",
            6)},
  };
  return k;
}

TEST(SocketSourcesFakeTest, BothSourcesGiveTheSameEntries) {
  FakeProcTree p;
  FakeKernel kernel = Everything();
  p.EmptyTables(42);
  WriteTables(p, 42, kernel);
  p.Namespace(42);
  // Every socket of the namespace, the first once more under a later descriptor, and one that
  // no table lists.
  int fd = 3;
  for (int inode = 100; inode <= 141; ++inode) p.Socket(42, fd++, std::to_string(inode));
  p.Socket(42, fd++, "101");
  p.Socket(42, fd++, "999");

  auto fake = std::make_shared<ScriptedSource>(
      [&kernel](const std::string& req) { return kernel.Answer(req); });
  SocketScanner diag(DefaultTableReader(), fake);
  auto listed = diag.List(42);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  auto text = ListProcessSockets(42);
  ASSERT_TRUE(text.ok()) << text.err.message();
  EXPECT_EQ(Show(listed.value), Show(text.value));
  EXPECT_GE(listed.value.size(), 25u);
  EXPECT_EQ(fake->opened, 1);
}

// A fake process root is not this process's /proc: the kernel's sock_diag is never asked for
// it, whatever its namespace file says.
TEST(SocketSourcesFakeTest, FakeRootIsReadFromItsTables) {
  FakeProcTree p;
  p.EmptyTables(42);
  p.Table(42, "tcp", {support::InetLine("0100007F:0016", "00000000:0000", "0A", "100")});
  p.Namespace(42);
  p.Socket(42, 3, "100");
  auto relay = std::make_shared<RelaySource>(KernelDiagSource());
  SocketScanner scanner(DefaultTableReader(), relay);
  auto listed = scanner.List(42);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  EXPECT_EQ(Show(listed.value), std::vector<std::string>{"3 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN"});
  EXPECT_EQ(relay->opened, 0);
}

// A scan by PIDs keeps only their sockets of a namespace; a process listed all the same gets
// its own, from its own tables.
TEST(SocketSourcesFakeTest, ScanOfSomePidsKeepsTheirSocketsAlone) {
  FakeProcTree p;
  FakeKernel kernel = Everything();
  const std::vector<std::vector<int>> held = {{101, 130}, {102, 131, 120}, {100, 133}};
  for (int i = 0; i < 3; ++i) {
    p.EmptyTables(40 + i);
    WriteTables(p, 40 + i, kernel);
    if (i == 0) {
      p.Namespace(40);
    } else {
      p.SameNamespace(40 + i, 40);
    }
    int fd = 3;
    for (int inode : held[static_cast<size_t>(i)]) p.Socket(40 + i, fd++, std::to_string(inode));
  }
  int reads = 0;
  TableReader counting = [&](const std::string& path, const LineFn& onLine) {
    ++reads;
    return DefaultTableReader()(path, onLine);
  };
  auto fake = std::make_shared<ScriptedSource>(
      [&kernel](const std::string& req) { return kernel.Answer(req); });
  SocketScanner scanner(counting, fake);
  scanner.ListOnly({41, 40});
  for (int pid : {40, 41, 42}) {
    auto listed = scanner.List(pid);
    ASSERT_TRUE(listed.ok()) << listed.err.message();
    EXPECT_EQ(Show(listed.value), Show(ListProcessSockets(pid).value)) << "pid " << pid;
  }
  EXPECT_EQ(reads, 5) << "only the process outside the scan reads its tables";
}

// What each process of a namespace costs: the parts its sockets need, each part once per
// namespace, lookups of a few Unix-domain sockets instead of their dump.
struct Need {
  const char* name;
  std::vector<std::vector<int>> processes;  // the inodes of each process, listed in turn
  size_t tcpOther, unixDumps, lookups;
};

void PrintTo(const Need& n, std::ostream* os) {
  *os << n.name;
}

const Need kNeeds[] = {
    {"ListenerUdpAndUnixSocket", {{100, 120, 130}}, 0, 0, 1},
    {"OnlyListeners", {{100, 110, 114}}, 0, 0, 0},
    {"ConnectionNeedsTheConnectionHash", {{100, 101}}, 1, 0, 1},
    {"TwoUnixSocketsNeedTheDumpForTheirOrder", {{130, 131}}, 0, 1, 2},
    {"ManyLeftGoStraightToTheDump", {{130, 131, 132, 133, 134}}, 0, 1, 0},
    {"SocketInNoTableCostsEveryPartButTheUnixDump", {{999}}, 1, 0, 1},
    {"PartsAreReadOncePerNamespace", {{101, 130, 131}, {102, 130, 133}, {101, 120}}, 1, 1, 3},
    {"LookupsStopAtTheirBudget", {{130}, {131}, {132}, {133}, {134}}, 0, 1, 4},
};

class SocketPartsTest : public ::testing::TestWithParam<Need> {};

TEST_P(SocketPartsTest, ProcessesCostWhatTheirSocketsNeed) {
  FakeProcTree p;
  FakeKernel kernel = Everything();
  const Need& need = GetParam();
  int pid = 40;
  std::vector<int> pids;
  for (const auto& inodes : need.processes) {
    p.EmptyTables(pid);
    WriteTables(p, pid, kernel);
    if (pids.empty()) {
      p.Namespace(pid);
    } else {
      p.SameNamespace(pid, pids.front());
    }
    int fd = 3;
    for (int inode : inodes) p.Socket(pid, fd++, std::to_string(inode));
    pids.push_back(pid++);
  }
  auto fake = std::make_shared<ScriptedSource>(
      [&kernel](const std::string& req) { return kernel.Answer(req); });
  SocketScanner diag(DefaultTableReader(), fake);
  for (int each : pids) {
    auto listed = diag.List(each);
    ASSERT_TRUE(listed.ok()) << listed.err.message();
    EXPECT_EQ(Show(listed.value), Show(ListProcessSockets(each).value)) << "pid " << each;
  }
  size_t unixDumps = 0, lookups = 0;
  for (const auto& a : kernel.asked) {
    DiagPart part = RelaySource::PartOf(a);
    unixDumps += part == DiagPart::kUnix ? 1 : 0;
    lookups += part == DiagPart::kUnixInode ? 1 : 0;
  }
  EXPECT_EQ(kernel.OtherTcpDumps(), need.tcpOther);
  EXPECT_EQ(unixDumps, need.unixDumps);
  EXPECT_EQ(lookups, need.lookups);
}

INSTANTIATE_TEST_SUITE_P(SockDiag, SocketPartsTest, ::testing::ValuesIn(kNeeds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostagent::procinfo
