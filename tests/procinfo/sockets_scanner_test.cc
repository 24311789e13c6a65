// SocketScanner: each network namespace's tables are read once per scanner.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "procinfo/bounded_read.h"
#include "procinfo/socket_scanner.h"
#include "procinfo/sockets.h"
#include "tests/procinfo/socket_fixture.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcTree;
using support::InetLine;
using support::kZero4;
using support::UnixLine;
using testing::Show;

// Reads through the real chunked reader and counts opens per path.
struct CountingReader {
  std::map<std::string, int> reads;
  int total = 0;

  TableReader Reader() {
    return [this](const std::string& path, const LineFn& fn) {
      ++reads[path];
      ++total;
      return ReadLines(path, kTableMax, fn);
    };
  }
};

// Writes a namespace's tables under pid: one TCP listener and one Unix socket per inode base.
void NamespaceTables(FakeProcTree& p, int pid, int base) {
  p.EmptyTables(pid);
  std::vector<std::string> tcp, unix;
  for (int i = 0; i < 4; ++i) {
    char port[8];
    snprintf(port, sizeof port, "%04X", 8000 + base + i);
    tcp.push_back(
        InetLine(std::string("0100007F:") + port, kZero4, "0A", std::to_string(base + i)));
    unix.push_back(UnixLine("0001", std::to_string(base + 100 + i), "/run/s" + std::to_string(i)));
  }
  p.Table(pid, "tcp", tcp);
  p.Table(pid, "unix", unix);
}

TEST(SocketScannerTest, SharedNamespaceIsReadOnceWithUnchangedResults) {
  FakeProcTree p;
  NamespaceTables(p, 10, 1000);
  p.Namespace(10);
  // pid 11 shares 10's namespace; its own net/ copy is what a per-process read would see.
  NamespaceTables(p, 11, 1000);
  p.SameNamespace(11, 10);
  p.Socket(10, 3, "1000");
  p.Socket(10, 4, "1100");
  p.Socket(11, 5, "1002");
  p.Socket(11, 6, "1003");
  p.Socket(11, 7, "1102");
  // pid 12 shares it too but holds no socket: nothing is read for it.
  p.Link(12, "0", "/dev/null");
  p.SameNamespace(12, 10);

  CountingReader counter;
  SocketScanner scanner(counter.Reader());
  for (int pid : {10, 11, 12}) {
    auto single = ListProcessSockets(pid);
    auto scanned = scanner.List(pid);
    ASSERT_TRUE(single.ok()) << single.err.message();
    ASSERT_TRUE(scanned.ok()) << scanned.err.message();
    EXPECT_EQ(Show(scanned.value), Show(single.value)) << "pid " << pid;
  }
  EXPECT_EQ(Show(scanner.List(11).value),
            (std::vector<std::string>{"5 2 1 127.0.0.1|9002 0.0.0.0|0 LISTEN",
                                      "6 2 1 127.0.0.1|9003 0.0.0.0|0 LISTEN",
                                      "7 1 1 /run/s2|0 |0 NONE"}));
  EXPECT_EQ(counter.total, 5);
  for (const auto& [path, n] : counter.reads) {
    EXPECT_EQ(n, 1) << path;
    EXPECT_EQ(path.rfind(p.Path(10, "net/"), 0), 0u) << path;
  }

  // A new scanner reads afresh.
  SocketScanner next(counter.Reader());
  EXPECT_TRUE(next.List(11).ok());
  EXPECT_EQ(counter.total, 10);
}

TEST(SocketScannerTest, SeparateNamespacesAndProcessesWithoutIdentityReadTheirOwn) {
  FakeProcTree p;
  NamespaceTables(p, 20, 2000);
  p.Namespace(20);
  NamespaceTables(p, 21, 3000);
  p.Namespace(21);
  NamespaceTables(p, 22, 4000);  // no ns entry
  NamespaceTables(p, 23, 4000);  // no ns entry
  p.Socket(20, 3, "2001");
  p.Socket(21, 3, "3001");
  p.Socket(21, 4, "2001");  // an inode of the other namespace is not found here
  p.Socket(22, 3, "4002");
  p.Socket(23, 3, "4103");

  CountingReader counter;
  SocketScanner scanner(counter.Reader());
  for (int pid : {20, 21, 22, 23}) {
    auto single = ListProcessSockets(pid);
    auto scanned = scanner.List(pid);
    ASSERT_TRUE(scanned.ok()) << scanned.err.message();
    ASSERT_EQ(scanned.value.size(), 1u) << "pid " << pid;
    EXPECT_EQ(Show(scanned.value), Show(single.value)) << "pid " << pid;
  }
  EXPECT_EQ(counter.total, 20);
  for (int pid : {20, 21, 22, 23}) EXPECT_EQ(counter.reads[p.Path(pid, "net/tcp")], 1);
}

TEST(SocketScannerTest, FailingTableFailsOnlyItsNamespace) {
  FakeProcTree p;
  NamespaceTables(p, 30, 5000);
  p.Namespace(30);
  std::filesystem::remove(p.Path(30, "net/udp"));
  std::filesystem::create_directories(p.Path(30, "net/udp"));  // open works, read fails
  p.SameNamespace(31, 30);
  NamespaceTables(p, 31, 5000);
  std::filesystem::remove(p.Path(31, "net/udp"));
  std::filesystem::create_directories(p.Path(31, "net/udp"));
  NamespaceTables(p, 32, 6000);
  p.Namespace(32);
  p.Socket(30, 3, "5000");
  p.Socket(31, 3, "5001");
  p.Socket(32, 3, "6000");

  CountingReader counter;
  SocketScanner scanner(counter.Reader());
  for (int pid : {30, 31}) {
    auto single = ListProcessSockets(pid);
    auto scanned = scanner.List(pid);
    EXPECT_FALSE(scanned.ok());
    EXPECT_TRUE(scanned.value.empty());
    EXPECT_EQ(scanned.err.message(), single.err.message());
    EXPECT_NE(scanned.err.message().find(p.Path(pid, "net/udp")), std::string::npos)
        << scanned.err.message();
  }
  auto fine = scanner.List(32);
  EXPECT_TRUE(fine.ok()) << fine.err.message();
  EXPECT_EQ(fine.value.size(), 1u);
  // tcp, tcp6 and the failing udp once for the first namespace; five for the second.
  EXPECT_EQ(counter.total, 3 + 5);
}

// Lines forged through a socket's path neither fail the namespace nor reach past the one
// socket whose inode they copy; the namespace is still read once.
TEST(SocketScannerTest, ForgedUnixLinesCostNoMemberOfTheNamespaceAnything) {
  FakeProcTree p;
  NamespaceTables(p, 40, 7000);
  p.Table(40, "unix",
          {UnixLine("0001", "7100", "/run/s0"), "0: 0 0 0 Z 01 1 /p", UnixLine("one", "9999"),
           "0: 0 0 0 Z 01 7101 /p", UnixLine("0005", "7100", "/fake"),
           UnixLine("0002", "7001", "/fake-tcp"), UnixLine("0001", "7101", "/run/s1"),
           UnixLine("0002", "7101", "/fake")});
  p.Namespace(40);
  p.SameNamespace(41, 40);
  p.Socket(40, 3, "7000");
  p.Socket(40, 4, "7100");
  p.Socket(41, 3, "7001");
  p.Socket(41, 4, "7101");
  p.Socket(41, 5, "7100");  // held by both members

  CountingReader counter;
  SocketScanner scanner(counter.Reader());
  auto first = scanner.List(40);
  auto second = scanner.List(41);
  EXPECT_TRUE(first.ok()) << first.err.message();
  EXPECT_TRUE(second.ok()) << second.err.message();
  EXPECT_EQ(Show(first.value), (std::vector<std::string>{"3 2 1 127.0.0.1|15000 0.0.0.0|0 LISTEN",
                                                         "4 1 1 /run/s0|0 |0 NONE"}));
  EXPECT_EQ(Show(second.value),
            (std::vector<std::string>{"3 2 1 127.0.0.1|15001 0.0.0.0|0 LISTEN",
                                      "5 1 1 /run/s0|0 |0 NONE", "4 1 1 /run/s1|0 |0 NONE"}));
  EXPECT_EQ(counter.total, 5);
}

TEST(SocketScannerTest, MemberThatVanishedLetsTheNextMemberRead) {
  FakeProcTree p;
  p.Namespace(50);
  p.Socket(50, 3, "8000");  // pid 50 has no net/ any more, as after it ended
  NamespaceTables(p, 51, 8000);
  p.SameNamespace(51, 50);
  p.Socket(51, 3, "8001");

  CountingReader counter;
  SocketScanner scanner(counter.Reader());
  auto gone = scanner.List(50);
  EXPECT_TRUE(gone.err.Is(ErrorKind::kNotExist)) << gone.err.message();
  auto next = scanner.List(51);
  EXPECT_TRUE(next.ok()) << next.err.message();
  EXPECT_EQ(Show(next.value), std::vector<std::string>{"3 2 1 127.0.0.1|16001 0.0.0.0|0 LISTEN"});
}

// Tables far larger than one read chunk give what reading each file whole gives.
TEST(SocketScannerTest, LargeTablesEqualWholeFileReading) {
  FakeProcTree p;
  std::vector<std::string> tcp, udp6, unix;
  for (int i = 0; i < 3000; ++i) {
    const unsigned u = static_cast<unsigned>(i);
    char local[16];
    snprintf(local, sizeof local, "%08X:%04X", 0x0100000Au + ((u & 0xFF) << 24), u);
    char local6[48];
    snprintf(local6, sizeof local6, "000080FE0000000000000000%08X:%04X", u, u);
    tcp.push_back(InetLine(local, "0100007F:1F90", i % 2 ? "01" : "06", std::to_string(10000 + i)));
    udp6.push_back(
        InetLine(local6, "00000000000000000000000000000000:0000", "07", std::to_string(20000 + i)));
    unix.push_back(
        UnixLine("0001", std::to_string(30000 + i), i % 3 ? "" : "/run/sock-" + std::to_string(i)));
  }
  p.EmptyTables(60);
  p.Table(60, "tcp", tcp);
  p.Table(60, "udp6", udp6);
  p.Table(60, "unix", unix);
  ASSERT_GT(std::filesystem::file_size(p.Path(60, "net/tcp")), 4 * kReadChunk);
  for (int i = 0; i < 3000; i += 7) {
    p.Socket(60, 3 + i, std::to_string(10000 + i));
    p.Socket(60, 4 + i, std::to_string(20000 + i));
    p.Socket(60, 5 + i, std::to_string(30000 + i));
  }

  // Whole-file reading, then splitting at newlines.
  auto whole = [](const std::string& path, const LineFn& fn) {
    auto r = ReadFileBounded(path, kTableMax);
    if (!r.ok()) return FileFailure{"read", r.err.message(), r.err.kind()};
    std::string_view all = r.value;
    while (!all.empty()) {
      size_t nl = all.find('\n');
      if (!fn(all.substr(0, nl))) break;
      if (nl == std::string_view::npos) break;
      all.remove_prefix(nl + 1);
    }
    return FileFailure{};
  };
  auto tiny = [](const std::string& path, const LineFn& fn) {
    return ReadLines(path, kTableMax, fn, 61);
  };

  auto want = SocketScanner(whole).List(60);
  ASSERT_TRUE(want.ok()) << want.err.message();
  // every tcp and udp6 socket is distinct; the unnamed Unix ones collapse to one entry
  EXPECT_EQ(want.value.size(), 429u + 429u + 143u + 1u);

  auto single = ListProcessSockets(60);
  EXPECT_EQ(Show(single.value), Show(want.value));
  EXPECT_EQ(Show(SocketScanner(tiny).List(60).value), Show(want.value));
  p.Namespace(60);
  EXPECT_EQ(Show(SocketScanner().List(60).value), Show(want.value));
  EXPECT_EQ(Show(SocketScanner(tiny).List(60).value), Show(want.value));
}

}  // namespace
}  // namespace hostagent::procinfo
