// ListHostSockets on fake process roots: real addresses, Unix-domain names, forged lines,
// namespaces read once each, and the holders of each socket.
#include "procinfo/host_sockets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/procinfo/host_socket_show.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcTree;
using support::InetLine;
using support::kZero4;
using support::kZero6;
using testing::Show;
using testing::ShowAll;

// A Unix-domain line with the given flags and state, as the kernel writes it.
std::string UnixRow(const std::string& flags, const std::string& type, const std::string& st,
                    const std::string& inode, const std::string& name = "") {
  std::string line =
      "0000000000000000: 00000002 00000000 " + flags + " " + type + " " + st + " " + inode;
  if (!name.empty()) line += " " + name;
  return line;
}

// A reader of the real files that counts the reads of each table.
struct CountingReader {
  std::map<std::string, int> reads;
  TableReader Reader() {
    return [this](const std::string& path, const LineFn& onLine) {
      ++reads[path];
      return DefaultTableReader()(path, onLine);
    };
  }
};

uint64_t InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(HostSocketsTest, RealAddressesOfEveryFamily) {
  FakeProcTree p;
  p.AddProcess(42, {});
  p.Namespace(42);
  p.EmptyTables(42);
  p.Table(42, "tcp",
          {InetLine(kZero4, kZero4, "0A", "100"),                    // 0.0.0.0:0 wildcard
           InetLine("0100007F:6C03", kZero4, "0A", "101"),           // 127.0.0.1:27651
           InetLine("0100007F:C350", "0100007F:1F90", "01", "102"),  // a connection
           InetLine("0100007F:C351", "0100007F:1F90", "06", "0"),    // TIME_WAIT, no inode
           InetLine("0100007F:C351", "0100007F:1F91", "06", "0")});  // another one
  p.Table(42, "tcp6",
          {InetLine("00000000000000000000000000000000:0050", kZero6, "0A", "110"),
           InetLine("00000000000000000000000001000000:0051", kZero6, "0A", "111"),
           InetLine("0000000000000000FFFF00000100007F:0052",
                    "0000000000000000FFFF00000200007F:D431", "01", "112"),
           InetLine("B80D0120000000000000000001000000:0053", kZero6, "0C", "113")});
  p.Table(42, "udp",
          {InetLine("0100007F:0035", kZero4, "07", "120"),
           InetLine("0100007F:0036", "0200000A:0035", "01", "121")});
  p.Table(42, "udp6", {InetLine("00000000000000000000000000000000:0222", kZero6, "07", "130")});
  p.Table(42, "unix",
          {UnixRow("00010000", "0001", "01", "140", "/run/a.sock"),
           UnixRow("00000000", "0002", "01", "141", "@abstract@with@nuls"),
           UnixRow("00000000", "0005", "03", "142"),
           UnixRow("00000000", "0001", "03", "143",
                   "/tmp/with\x01"
                   "control")});
  p.Socket(42, 3, "101");

  Result<HostSockets> got = ListHostSockets(DefaultTableReader(), nullptr);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(ShowAll(got.value),
            (std::vector<std::string>{
                "tcp 1 0.0.0.0:0 0.0.0.0:0 LISTEN 100",
                "tcp 1 127.0.0.1:27651 0.0.0.0:0 LISTEN 101 42/3",
                "tcp 1 127.0.0.1:50000 127.0.0.1:8080 ESTABLISHED 102",
                "tcp 1 127.0.0.1:50001 127.0.0.1:8080 TIME_WAIT 0",
                "tcp 1 127.0.0.1:50001 127.0.0.1:8081 TIME_WAIT 0",
                "tcp6 1 :::80 :::0 LISTEN 110",
                "tcp6 1 ::1:81 :::0 LISTEN 111",
                "tcp6 1 ::ffff:127.0.0.1:82 ::ffff:127.0.0.2:54321 ESTABLISHED 112",
                "tcp6 1 2001:db8::1:83 :::0  113",
                "udp 2 127.0.0.1:53 0.0.0.0:0 NONE 120",
                "udp 2 127.0.0.1:54 10.0.0.2:53 ESTABLISHED 121",
                "udp6 2 :::546 :::0 NONE 130",
                "unix 1 [/run/a.sock] LISTEN 140",
                "unix 2 [@abstract@with@nuls] NONE 141",
                "unix 5 [] ESTABLISHED 142",
                "unix 1 [/tmp/with\x01"
                "control] ESTABLISHED 143",
            }));
  for (const HostSocket& s : got.value.sockets) EXPECT_EQ(s.netns, InodeOf(p.Path(42, "ns/net")));
  EXPECT_TRUE(got.value.skipped.empty());
}

// A Unix-domain name can hold newlines, tabs and blanks: a line forged through one changes no
// other socket, and the name of a socket is all of its line after the inode.
TEST(HostSocketsTest, ForgedUnixLinesChangeNoOtherSocket) {
  FakeProcTree p;
  p.AddProcess(42, {});
  p.Namespace(42);
  p.EmptyTables(42);
  p.Table(42, "tcp", {InetLine("0100007F:0016", kZero4, "0A", "300")});
  p.Table(42, "unix",
          {UnixRow("00010000", "0001", "01", "301", "/run/real.sock"),
           // "@x\n<forged line>": the forged line repeats 301 and 300, and adds 999.
           UnixRow("00000000", "0001", "01", "302", "@x"),
           UnixRow("00000000", "0002", "03", "301", "/evil"),
           UnixRow("00000000", "0002", "03", "300", "/evil"),
           UnixRow("00000000", "0002", "03", "999", "/evil"),
           // Blanks and tabs in a name, leading ones too.
           UnixRow("00000000", "0002", "01", "303", "@a b\tc  "),
           UnixRow("00000000", "0002", "01", "304", " lead")});
  p.Socket(42, 4, "301");

  Result<HostSockets> got = ListHostSockets(DefaultTableReader(), nullptr);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(ShowAll(got.value), (std::vector<std::string>{
                                    "tcp 1 127.0.0.1:22 0.0.0.0:0 LISTEN 300",
                                    "unix 1 [/run/real.sock] LISTEN 301 42/4",
                                    "unix 1 [@x] NONE 302",
                                    "unix 2 [@a b\tc  ] NONE 303",
                                    "unix 2 [ lead] NONE 304",
                                    "unix 2 [/evil] ESTABLISHED 999",
                                }));
}

// Two namespaces of two and one processes: each namespace's tables are read once, through
// one of its processes, and each socket names its namespace.
TEST(HostSocketsTest, EachNamespaceIsReadOnce) {
  FakeProcTree p;
  for (int pid : {10, 11, 20}) p.AddProcess(pid, {});
  p.Namespace(10);
  p.SameNamespace(11, 10);
  p.Namespace(20);
  for (int pid : {10, 11, 20}) p.EmptyTables(pid);
  p.Table(10, "tcp", {InetLine("0100007F:0016", kZero4, "0A", "500")});
  p.Table(11, "tcp", {InetLine("0100007F:0016", kZero4, "0A", "500")});
  p.Table(20, "tcp", {InetLine(kZero4, kZero4, "0A", "600")});
  p.Socket(11, 5, "500");
  p.Socket(20, 6, "600");

  CountingReader counter;
  Result<HostSockets> got = ListHostSockets(counter.Reader(), nullptr);
  ASSERT_TRUE(got.ok()) << got.err.message();
  ASSERT_EQ(got.value.sockets.size(), 2u) << ::testing::PrintToString(ShowAll(got.value));
  const uint64_t a = InodeOf(p.Path(10, "ns/net"));
  const uint64_t b = InodeOf(p.Path(20, "ns/net"));
  ASSERT_NE(a, b);
  std::map<uint64_t, std::string> byNs;
  for (const HostSocket& s : got.value.sockets) byNs[s.netns] = Show(s);
  EXPECT_EQ(byNs[a], "tcp 1 127.0.0.1:22 0.0.0.0:0 LISTEN 500 11/5");
  EXPECT_EQ(byNs[b], "tcp 1 0.0.0.0:0 0.0.0.0:0 LISTEN 600 20/6");
  // Sorted by namespace.
  EXPECT_LT(got.value.sockets[0].netns, got.value.sockets[1].netns);
  // Five tables per namespace, no more.
  int total = 0;
  for (const auto& [path, n] : counter.reads) {
    EXPECT_EQ(n, 1) << path;
    EXPECT_EQ(path.find(p.Path(11, "")), std::string::npos) << "pid 11 shares 10's namespace";
    total += n;
  }
  EXPECT_EQ(total, 10);
}

// A process that has gone (its tables missing) leaves its namespace to the next member; a
// namespace whose tables cannot be read at all is reported and left out.
TEST(HostSocketsTest, GoneMemberAndUnreadableNamespace) {
  FakeProcTree p;
  for (int pid : {10, 11, 20}) p.AddProcess(pid, {});
  p.Namespace(10);
  p.SameNamespace(11, 10);
  p.Namespace(20);
  p.EmptyTables(11);
  p.Table(11, "udp", {InetLine(kZero4, kZero4, "07", "700")});
  p.EmptyTables(20);
  p.Remove("20/net/tcp");
  p.Mkdir("20/net/tcp");  // a directory: reading it fails, other than missing

  Result<HostSockets> got = ListHostSockets(DefaultTableReader(), nullptr);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(ShowAll(got.value), (std::vector<std::string>{"udp 2 0.0.0.0:0 0.0.0.0:0 NONE 700"}));
  ASSERT_EQ(got.value.skipped.size(), 1u);
  EXPECT_NE(got.value.skipped[0].find(p.Path(20, "net/tcp")), std::string::npos)
      << got.value.skipped[0];
}

// Holders: a socket shared by two processes lists both, ascending by pid, each under its
// lowest descriptor; a socket held by none lists none; a descriptor of another namespace's
// socket still names its holder.
TEST(HostSocketsTest, HoldersOfEachSocket) {
  FakeProcTree p;
  for (int pid : {7, 30, 31}) p.AddProcess(pid, {});
  p.Namespace(7);
  p.SameNamespace(30, 7);
  p.Namespace(31);
  p.EmptyTables(7);
  p.EmptyTables(31);
  p.Table(7, "tcp",
          {InetLine("0100007F:1F90", kZero4, "0A", "800"), InetLine(kZero4, kZero4, "07", "801")});
  p.Table(31, "unix", {UnixRow("00010000", "0001", "01", "802", "/run/x")});
  p.Socket(30, 9, "800");
  p.Socket(30, 4, "800");
  p.Socket(7, 12, "800");
  p.Socket(7, 13, "802");  // passed over from the other namespace
  p.Link(30, "5", "pipe:[800]");

  Result<HostSockets> got = ListHostSockets(DefaultTableReader(), nullptr);
  ASSERT_TRUE(got.ok()) << got.err.message();
  std::vector<std::string> shown = ShowAll(got.value);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "tcp 1 0.0.0.0:0 0.0.0.0:0 CLOSE 801",
                       "tcp 1 127.0.0.1:8080 0.0.0.0:0 LISTEN 800 7/12 30/4",
                       "unix 1 [/run/x] LISTEN 802 7/13",
                   }));
}

TEST(HostSocketsTest, RootThatCannotBeListedFails) {
  FakeProcTree p;
  support::ScopedEnv proc("HOST_PROC", p.host() + "/no-such-dir");
  Result<HostSockets> got = ListHostSockets(DefaultTableReader(), nullptr);
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace hostagent::procinfo
