// ListProcessSockets on fake process roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "procinfo/socket_scanner.h"
#include "procinfo/sockets.h"
#include "tests/procinfo/socket_fixture.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcTree;
using support::InetLine;
using support::kZero4;
using support::kZero6;
using support::UnixLine;
using testing::Show;

// One listing: the tree that build sets up for pid 42 and the entries expected from it.
// ListCaseTest runs it through ListProcessSockets and through SocketScanner, so an expectation has
// to hold for both.
struct Case {
  const char* name;
  std::function<void(FakeProcTree&)> build;  // pid 42
  std::vector<std::string> want;             // as Show() writes entries
  // When true, List has to report an error and the entries have to be empty, as want is compared
  // in either case.
  bool fails = false;
};

const Case kCases[] = {
    {"TcpListenerIPv4",
     [](FakeProcTree& p) {
       // Links descriptor 3 to inode 100. The table line below has to carry the same inode, since
       // that number is all that joins a descriptor to its address.
       p.Socket(42, 3, "100");
       // Leaves the tables that the case does not fill in place but empty, because a missing tcp
       // table would fail the whole listing.
       p.EmptyTables(42);
       p.Table(42, "tcp", {InetLine("0100007F:0016", kZero4, "0A", "100")});
     },
     {"3 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN"}},
    {"Tcp6AnyPort80AndMappedRemote",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "100");
       p.Socket(42, 4, "101");
       p.EmptyTables(42);
       // D431 is port 54321 and 1F90 is 8080. The word FFFF0000 holds the bytes 00 00 FF FF, which
       // mark a mapped address: its text becomes dotted IPv4 while the family stays 10.
       p.Table(42, "tcp6",
               {InetLine("00000000000000000000000000000000:0050", kZero6, "0A", "100"),
                InetLine("0000000000000000FFFF00000100007F:D431",
                         "0000000000000000FFFF00000100007F:1F90", "01", "101")});
     },
     {"3 10 1 ::|80 ::|0 LISTEN", "4 10 1 127.0.0.1|54321 127.0.0.1|8080 ESTABLISHED"}},
    {"Tcp6Rfc5952Text",
     [](FakeProcTree& p) {
       // Inode 999 in the table belongs to no descriptor of this process, so its line yields no
       // entry and two of the three lines are expected.
       p.Socket(42, 3, "100");
       p.Socket(42, 4, "101");
       p.EmptyTables(42);
       // 2001:db8::1 and fe80::a:0:0:1 (the first of two equal zero runs is shortened)
       p.Table(42, "tcp6",
               {InetLine("B80D0120000000000000000001000000:0050", kZero6, "0A", "100"),
                InetLine("000080FE0A000000000000000100000000:0051", kZero6, "0A", "999"),
                InetLine("000080FE000000000A00000001000000:0051",
                         "000080FE00000000000000000000AB00:0001", "01", "101")});
     },
     {"3 10 1 2001:db8::1|80 ::|0 LISTEN", "4 10 1 fe80::a:0:1|81 fe80::ab:0|1 ESTABLISHED"}},
    {"UdpIsNoneWhateverItsState",
     [](FakeProcTree& p) {
       p.Socket(42, 5, "200");
       p.Socket(42, 6, "201");
       p.EmptyTables(42);
       // State 07 and state 01 both come out as NONE, though 01 would read ESTABLISHED in a TCP
       // table.
       p.Table(42, "udp",
               {InetLine("0100007F:0035", kZero4, "07", "200"),
                InetLine("0100007F:0036", "0200000A:0035", "01", "201")});
     },
     {"5 2 2 127.0.0.1|53 0.0.0.0|0 NONE", "6 2 2 127.0.0.1|54 10.0.0.2|53 NONE"}},
    {"UnknownTcpStateIsEmpty",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "100");
       p.Socket(42, 4, "101");
       p.EmptyTables(42);
       // The status stays empty for a code outside the known ones, and the entry is still listed;
       // that is why the expected texts end in a blank. A lower-case "0a" counts as unknown here,
       // unlike lower-case digits in an address.
       p.Table(42, "tcp",
               {InetLine("0100007F:0016", kZero4, "0C", "100"),
                InetLine("0100007F:0017", kZero4, "0a", "101")});
     },
     {"3 2 1 127.0.0.1|22 0.0.0.0|0 ", "4 2 1 127.0.0.1|23 0.0.0.0|0 "}},
    {"OneSocketUnderTwoDescriptorsListedOnceUnderTheFirst",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "100");
       // A second descriptor for the same inode, as dup() would leave it.
       p.Socket(42, 7, "100");
       p.EmptyTables(42);
       p.Table(42, "tcp", {InetLine("0100007F:0016", kZero4, "0A", "100")});
     },
     {"3 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN"}},
    {"UnnamedUnixSocketsCollapseNamedOneStaysApart",
     [](FakeProcTree& p) {
       // Inodes 300 to 304 under descriptors 10 to 14. Without a path their entries differ in
       // nothing but the descriptor, so the first one, 10, stands for all five; the path of inode
       // 310 keeps it apart.
       for (int i = 0; i < 5; ++i) p.Socket(42, 10 + i, std::to_string(300 + i));
       p.Socket(42, 20, "310");
       p.EmptyTables(42);
       p.Table(42, "unix",
               {UnixLine("0001", "300"), UnixLine("0001", "301"),
                UnixLine("0001", "310", "/run/app.sock"), UnixLine("0001", "302"),
                UnixLine("0001", "303"), UnixLine("0001", "304")});
     },
     {"10 1 1 |0 |0 NONE", "20 1 1 /run/app.sock|0 |0 NONE"}},
    {"UnixTypesAndFieldCounts",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "300");
       p.Socket(42, 4, "301");
       p.Socket(42, 5, "302");
       p.Socket(42, 6, "303");
       p.EmptyTables(42);
       // Descriptor 6 is missing from the result because of the collapse and not because of its
       // line: inode 302 loses its path to the blank and then looks just like the unnamed inode
       // 303, so the first of them, descriptor 5, is kept. Inode 300 has no path either but stays
       // apart through its type 2.
       p.Table(42, "unix",
               {UnixLine("0002", "300"), UnixLine("0005", "301", "@abstract"),
                // six fields: skipped
                "0000000000000000: 00000002 00000000 00010000 0001 01",
                // more than eight fields: a path with a blank is reported empty
                UnixLine("0001", "302", "/tmp/with blank"),
                // seven fields on a line of its own and inode 303
                UnixLine("0001", "303")});
     },
     {"3 1 2 |0 |0 NONE", "4 1 5 @abstract|0 |0 NONE", "5 1 1 |0 |0 NONE"}},
    {"NoIPv6Tables",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "100");
       p.Socket(42, 4, "300");
       p.Table(42, "tcp", {InetLine("0100007F:0016", kZero4, "0A", "100")});
       // Written although empty, so that tcp6 and udp6 are the only tables missing, as on a host
       // without IPv6.
       p.Table(42, "udp", {});
       p.Table(42, "unix", {UnixLine("0001", "300", "/run/x")});
     },
     {"3 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN", "4 1 1 /run/x|0 |0 NONE"}},
    // Any local user can put lines of their choosing into the Unix-domain table: the kernel
    // writes a socket's path byte for byte, newlines included. A line that does not parse
    // costs nobody anything.
    {"ForgedUnixLinesThatDoNotParseAreSkipped",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "100");
       p.Socket(42, 4, "300");
       p.Socket(42, 5, "301");
       p.EmptyTables(42);
       p.Table(42, "tcp", {InetLine("0100007F:0016", kZero4, "0A", "100")});
       // A skipped line must not claim its inode. Inode 301 is named by a line with a type too
       // large for 32 bits before its real line, and still gets type 2 and /run/b from the latter.
       p.Table(42, "unix",
               {
                   UnixLine("0001", "998", "@x"),
                   "0: 0 0 0 Z 01 1 /p",     // another process's line, bad Type
                   UnixLine("00x1", "999"),  // the same with the kernel's layout
                   UnixLine("0001", "300", "/run/a"),
                   "0: 0 0 0 Z 01 300 /p",            // our inode, bad Type
                   "0: 0 0 0 0005 01",                // short line
                   "0: 0 0 0 Z 01 0301 /p",           // inode not canonical, bad Type
                   "0: 0 0 0 Z 01 3x1 /p",            // inode not a number, bad Type
                   "0: 0 0 0 99999999999 01 301 /p",  // Type beyond 32 bits
                   UnixLine("0002", "301", "/run/b"),
               });
     },
     {"3 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN", "4 1 1 /run/a|0 |0 NONE", "5 1 2 /run/b|0 |0 NONE"}},
    // A socket inode appears once across the five tables; a second line for it is forged and
    // is dropped, so a socket is never listed twice and a TCP or UDP socket never as a Unix
    // one. A forged line read before the real one is what this listing takes for the socket.
    {"OneLinePerInodeTheFirstReadWins",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "100");
       p.Socket(42, 4, "200");
       p.Socket(42, 5, "300");
       p.Socket(42, 6, "301");
       p.Socket(42, 7, "101");
       p.Socket(42, 8, "102");
       p.EmptyTables(42);
       // For inode 100 the first line wins, port 22 (0016) over 23 (0017). For inode 101 the first
       // line has a bad port and is passed over, so the second supplies port 24 (0018).
       p.Table(42, "tcp",
               {InetLine("0100007F:0016", kZero4, "0A", "100"),
                InetLine("0100007F:0017", kZero4, "0A", "100"),
                // a malformed line does not claim its inode
                InetLine("0100007F:00G6", kZero4, "0A", "101"),
                InetLine("0100007F:0018", kZero4, "0A", "101")});
       // Inode 100 was already taken by tcp, which is read before tcp6, so this line is dropped.
       p.Table(42, "tcp6",
               {InetLine("00000000000000000000000001000000:0019",
                         "00000000000000000000000000000000:0000", "0A", "100")});
       // The first line gives inode 200 its port 53 (0035); the second names the TCP socket's
       // inode and changes nothing.
       p.Table(42, "udp",
               {InetLine("0100007F:0035", kZero4, "07", "200"),
                InetLine("0100007F:0036", kZero4, "07", "100")});
       p.Table(42, "udp6",
               {InetLine("00000000000000000000000001000000:0037",
                         "00000000000000000000000000000000:0000", "07", "200")});
       // This table is read last, so the lines for inodes 100 and 200 come too late to replace the
       // TCP and UDP entries. For inode 102 the line with the bad type is skipped, /run/c is
       // taken, and /fake-c then finds the inode used.
       p.Table(42, "unix",
               {UnixLine("0005", "100", "/fake-tcp"), UnixLine("0005", "200", "/fake-udp"),
                "0: 0 0 0 Z 01 102 /bad", UnixLine("0001", "300", "/run/a"),
                UnixLine("0005", "300", "/fake-after"), UnixLine("0005", "301", "/fake-before"),
                UnixLine("0001", "301", "/run/b"), UnixLine("0002", "102", "/run/c"),
                UnixLine("0001", "102", "/fake-c")});
     },
     {"3 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN", "7 2 1 127.0.0.1|24 0.0.0.0|0 LISTEN",
      "4 2 2 127.0.0.1|53 0.0.0.0|0 NONE", "5 1 1 /run/a|0 |0 NONE", "6 1 5 /fake-before|0 |0 NONE",
      "8 1 2 /run/c|0 |0 NONE"}},
    {"MissingTcpTableFails",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "100");
       p.EmptyTables(42);
       // Unlike the IPv6 tables, tcp has to exist: a process with sockets and no such table is an
       // error, not an empty list.
       std::filesystem::remove(p.Path(42, "net/tcp"));
     },
     {},
     true},
    {"UnreadableTcp6TableFails",
     [](FakeProcTree& p) {
       p.Socket(42, 3, "100");
       p.EmptyTables(42);
       // The file has to go first, since a directory cannot be made where a file stands. A tcp6
       // table that is absent is accepted (NoIPv6Tables), but one that is there and cannot be read
       // fails the listing.
       std::filesystem::remove(p.Path(42, "net/tcp6"));
       std::filesystem::create_directories(p.Path(42, "net/tcp6"));  // read gives EISDIR
     },
     {},
     true},
    {"NoDescriptorDirectoryReadsNoTable",
     [](FakeProcTree& p) {
       std::filesystem::create_directories(p.Path(42, "net"));  // no tables: a read would fail
     },
     {}},
    {"DescriptorPathNotADirectoryReadsNoTable",
     [](FakeProcTree& p) {
       std::filesystem::create_directories(p.Path(42, "net"));
       // The content looks like a link target, but a plain file has no descriptors to list. With
       // no tables present, success also shows that none was opened.
       std::ofstream(p.Path(42, "fd")) << "socket:[100]";
     },
     {}},
    {"NoSocketLinksReadsNoTable",
     [](FakeProcTree& p) {
       p.Link(42, "0", "/dev/null");
       p.Link(42, "1", "pipe:[5]");
       p.Link(42, "2", "anon_inode:[eventpoll]");
     },
     {}},
    {"OddLinksAndNamesAreSkipped",
     [](FakeProcTree& p) {
       // Of these links just descriptor 8 counts. The others have a name that is no number or does
       // not fit 32 bits, or a target without its closing bracket, with text after it, or with an
       // inode that is not canonical decimal.
       p.Link(42, "x3", "socket:[100]");
       p.Link(42, "4", "socket:[100");
       p.Link(42, "5", "socket:[abc]");
       p.Link(42, "6", "socket:[0100]");
       p.Link(42, "7", "socket:[100]x");
       p.Link(42, "99999999999", "socket:[100]");
       p.Link(42, "8", "socket:[101]");
       p.EmptyTables(42);
       // Lines for inodes 100 and 0100 are there on purpose: a link accepted by mistake would find
       // its line and show up as an extra entry.
       p.Table(42, "tcp",
               {InetLine("0100007F:0016", kZero4, "0A", "100"),
                InetLine("0100007F:0017", kZero4, "0A", "0100"),
                InetLine("0100007F:0018", kZero4, "0A", "101")});
     },
     {"8 2 1 127.0.0.1|24 0.0.0.0|0 LISTEN"}},
    {"MalformedLinesAreSkipped",
     [](FakeProcTree& p) {
       // Descriptors 3 to 16 for inodes 100 to 113, one for each line meant to fail and the last
       // for the good one. Each bad line thus has a descriptor waiting for it, and the expected
       // entry is 3 + 13 = 16 with port 001a, or 26.
       for (int i = 0; i < 14; ++i) p.Socket(42, 3 + i, std::to_string(100 + i));
       p.EmptyTables(42);
       p.Table(42, "tcp",
               {
                   InetLine("0100007F0016", kZero4, "0A", "100"),       // no colon
                   InetLine("0100007F:00:16", kZero4, "0A", "101"),     // two colons
                   InetLine("0100007F:00G6", kZero4, "0A", "102"),      // port not hex
                   InetLine("0100007F:10000", kZero4, "0A", "103"),     // port > 0xFFFF
                   InetLine("0100007:0016", kZero4, "0A", "104"),       // odd length
                   InetLine("0100007Z:0016", kZero4, "0A", "105"),      // not hex
                   InetLine("0100007F:0016", "00000000", "0A", "106"),  // bad remote
                   InetLine("0100007F:", kZero4, "0A", "107"),          // empty port
                   InetLine(kZero6, kZero4, "0A", "108"),               // 16 bytes in tcp
                   "   0: 0100007F:0016 00000000:0000 0A 0 0 0 0 109",  // nine fields
                   InetLine("0100007F:0016", kZero4, "0A", "1x0"),      // bad inode
                   InetLine("0100007f:001a", kZero4, "0A", "113"),      // lower case is fine
               });
       // Inode 110 has no port, 111 has a remote address that is too short, and 112 has an IPv4
       // address in the IPv6 table.
       p.Table(42, "tcp6",
               {InetLine("0000000000000000FFFF00000100007F", kZero6, "0A", "110"),
                InetLine("00000000000000000000000000000000:0050",
                         "000000000000000000000000000000:0000", "0A", "111"),
                InetLine("0100007F:0016", kZero6, "0A", "112")});
     },
     {"16 2 1 127.0.0.1|26 0.0.0.0|0 LISTEN"}},
    {"DuplicateKeysKeepTheFirst",
     [](FakeProcTree& p) {
       // Inode 101 stands first in the table, so descriptor 4 is kept and the lower descriptor 3
       // is the duplicate. Inode 102 gives the same text from tcp6 and is dropped too; inode 103
       // differs from them in its state alone and is listed, so the status is part of the key.
       p.Socket(42, 3, "100");
       p.Socket(42, 4, "101");
       p.Socket(42, 5, "102");
       p.Socket(42, 6, "103");
       p.EmptyTables(42);
       // two listeners on one port (SO_REUSEPORT) are one entry; the same IPv4 text from
       // tcp6 (a mapped address) is too, as the key holds no family.
       p.Table(42, "tcp",
               {InetLine("0100007F:0016", kZero4, "0A", "101"),
                InetLine("0100007F:0016", kZero4, "0A", "100")});
       p.Table(42, "tcp6",
               {InetLine("0000000000000000FFFF00000100007F:0016",
                         "0000000000000000FFFF000000000000:0000", "0A", "102"),
                InetLine("0000000000000000FFFF00000100007F:0016",
                         "0000000000000000FFFF000000000000:0000", "01", "103")});
     },
     {"4 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN", "6 10 1 127.0.0.1|22 0.0.0.0|0 ESTABLISHED"}},
    {"OrderIsTableThenLineNotDescriptor",
     [](FakeProcTree& p) {
       // Descriptors run against the expected order, and the tables below are written in reverse
       // as well, so neither can produce the result by chance. What decides is the reading order
       // tcp, tcp6, udp, udp6, unix.
       p.Socket(42, 3, "500");
       p.Socket(42, 4, "400");
       p.Socket(42, 5, "300");
       p.Socket(42, 6, "200");
       p.Socket(42, 7, "100");
       p.Table(42, "unix", {UnixLine("0001", "500", "/a")});
       p.Table(42, "udp6",
               {InetLine("00000000000000000000000001000000:0035", kZero6, "07", "400")});
       p.Table(42, "udp", {InetLine("0100007F:0035", kZero4, "07", "300")});
       p.Table(42, "tcp6",
               {InetLine("00000000000000000000000001000000:0016", kZero6, "0A", "200")});
       p.Table(42, "tcp",
               {InetLine("0100007F:0017", kZero4, "0A", "999"),
                InetLine("0100007F:0016", kZero4, "0A", "100")});
     },
     {"7 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN", "6 10 1 ::1|22 ::|0 LISTEN",
      "5 2 2 127.0.0.1|53 0.0.0.0|0 NONE", "4 10 2 ::1|53 ::|0 NONE", "3 1 1 /a|0 |0 NONE"}},
};

// Names the case in GoogleTest's output, where the struct would otherwise appear as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ListCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ListCaseTest, Lists) {
  FakeProcTree proc;
  GetParam().build(proc);
  auto r = ListProcessSockets(42);
  EXPECT_EQ(!r.ok(), GetParam().fails) << r.err.message();
  EXPECT_EQ(Show(r.value), GetParam().want);

  // The per-scan path gives the same, with or without a namespace identity.
  SocketScanner alone;
  auto s = alone.List(42);
  // Comparing the messages and not just success makes sure that both ways fail for the same
  // reason.
  EXPECT_EQ(s.err.message(), r.err.message());
  EXPECT_EQ(Show(s.value), GetParam().want);
  // A case may have left out the descriptor directory on purpose, and is then not run a third
  // time.
  if (std::filesystem::exists(proc.Path(42, "fd"))) {
    proc.Namespace(42);
    // A new scanner, so that nothing the first one may have kept can supply this result.
    SocketScanner grouped;
    auto g = grouped.List(42);
    EXPECT_EQ(g.err.message(), r.err.message());
    EXPECT_EQ(Show(g.value), GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, ListCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListProcessSocketsTest, UnreadableDescriptorDirectoryIsEmptyWithoutTables) {
  // Root bypasses the permission bits, so mode 0 would not make the directory unreadable.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  FakeProcTree proc;
  proc.Socket(42, 3, "100");
  chmod(proc.Path(42, "fd").c_str(), 0);
  auto r = ListProcessSockets(42);
  // Restored before the checks, because a directory with mode 0 cannot be listed by whoever has to
  // remove the tree afterwards.
  chmod(proc.Path(42, "fd").c_str(), 0700);
  // The tree has a socket link but no tables, so an attempt to read tcp would have failed here.
  EXPECT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(r.value.empty());
}

TEST(ListProcessSocketsTest, RootWithTrailingSlashAndRereadEachCall) {
  FakeProcTree a;
  a.Socket(42, 3, "100");
  a.EmptyTables(42);
  a.Table(42, "tcp", {InetLine("0100007F:0016", kZero4, "0A", "100")});
  // The two added slashes must not disturb the paths built from the root.
  setenv("HOST_PROC", (a.proc() + "//").c_str(), 1);
  auto r = ListProcessSockets(42);
  EXPECT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(Show(r.value), std::vector<std::string>{"3 2 1 127.0.0.1|22 0.0.0.0|0 LISTEN"});

  // The root changes within one process and the next call has to follow it, so the variable may
  // not be read once and kept. A root that does not exist gives an empty list without an error,
  // like a process without descriptors.
  setenv("HOST_PROC", "/nonexistent-root", 1);
  auto none = ListProcessSockets(42);
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

TEST(ListProcessSocketsTest, NonPositivePidIsAnError) {
  FakeProcTree proc;
  // Zero and negative pids are a caller's mistake and are reported as errors, whereas a pid with
  // no directory under the root gives an empty success.
  for (int32_t pid : {0, -1}) {
    auto r = ListProcessSockets(pid);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.value.empty());
    SocketScanner s;
    EXPECT_FALSE(s.List(pid).ok());
  }
}

}  // namespace
}  // namespace hostagent::procinfo
