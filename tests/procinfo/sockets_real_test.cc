// The socket listing against this process's and its children's real sockets under /proc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "procinfo/socket_scanner.h"
#include "procinfo/sockets.h"
#include "tests/procinfo/socket_fixture.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::RealProc;
using testing::Show;

// Opens real sockets and checks that a one-off listing and a scanner both report them, with equal
// results in the same order. A holder opens the sockets, remembers their descriptors, ports and
// path, and turns these into the text form of the expected entries. The tests list while the
// sockets are open and look for the expected strings among whatever else the process holds. One
// test adds a socket whose name injects lines into the Unix table; another has forked children
// hold the sockets and report their numbers through a pipe.
struct HeldSockets {
  int tcp = -1, udp = -1, unixFd = -1;
  uint16_t tcpPort = 0, udpPort = 0;
  std::string path;

  // Opens a TCP listener and a UDP socket on 127.0.0.1 and a listening Unix socket.
  bool Open(const std::string& unixPath) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port stays zero, so bind picks a free one and getsockname writes it back into the same
    // structure.
    socklen_t len = sizeof a;
    tcp = socket(AF_INET, SOCK_STREAM, 0);
    if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(tcp, 4) != 0 || getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    tcpPort = ntohs(a.sin_port);
    // The structure now carries the TCP port; zero asks for a fresh port for UDP.
    a.sin_port = 0;
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    // getsockname reads the length as well as writing it, so it is set again before reuse.
    len = sizeof a;
    if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    udpPort = ntohs(a.sin_port);
    path = unixPath;
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    if (path.size() >= sizeof u.sun_path) return false;
    memcpy(u.sun_path, path.c_str(), path.size() + 1);
    unixFd = socket(AF_UNIX, SOCK_STREAM, 0);
    return unixFd >= 0 && bind(unixFd, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0 &&
           listen(unixFd, 4) == 0;
  }
  // Works after a partly failed Open too: unopened descriptors are still -1 and the path is empty
  // until the Unix step. Closing a Unix socket leaves its file behind, hence the unlink.
  void Close() {
    for (int fd : {tcp, udp, unixFd}) {
      if (fd >= 0) close(fd);
    }
    if (!path.empty()) unlink(path.c_str());
  }

  // The entries these sockets must produce.
  std::vector<std::string> Want() const {
    // The numbers are descriptor, family (2 is AF_INET, 1 is AF_UNIX) and type (1 is stream, 2 is
    // datagram). Only the TCP listener has a state; the Unix socket shows NONE although it
    // listens.
    return {
        Show(SocketEntry{
            static_cast<uint32_t>(tcp), 2, 1, {"127.0.0.1", tcpPort}, {"0.0.0.0", 0}, "LISTEN"}),
        Show(SocketEntry{
            static_cast<uint32_t>(udp), 2, 2, {"127.0.0.1", udpPort}, {"0.0.0.0", 0}, "NONE"}),
        Show(SocketEntry{static_cast<uint32_t>(unixFd), 1, 1, {path, 0}, {"", 0}, "NONE"})};
  }
};

bool Contains(const std::vector<std::string>& have, const std::string& want) {
  return std::find(have.begin(), have.end(), want) != have.end();
}

TEST(RealSocketsTest, FindsThisProcessSockets) {
  RealProc real;
  HeldSockets held;
  ASSERT_TRUE(held.Open("/tmp/ha_sockets_self_" + std::to_string(getpid()) + ".sock"))
      << strerror(errno);
  auto single = ListProcessSockets(getpid());
  SocketScanner scanner;
  auto scanned = scanner.List(getpid());
  // Both listings must be taken before this; closing ahead of the assertions means a failed one
  // leaves no socket or file behind.
  held.Close();
  ASSERT_TRUE(single.ok()) << single.err.message();
  ASSERT_TRUE(scanned.ok()) << scanned.err.message();
  auto have = Show(single.value);
  for (const auto& w : held.Want()) EXPECT_TRUE(Contains(have, w)) << w;
  EXPECT_EQ(Show(scanned.value), have);
}

// Binds an abstract Unix-domain socket (name without its leading NUL) on fd.
bool BindAbstract(int fd, const std::string& name) {
  // An abstract name is delimited by the address length, not by a NUL, so the length must be
  // exact: a five-byte name gives 2 + 1 + 5 = 8. Passing the whole structure would make the
  // trailing zeros part of the name.
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof u.sun_path) return false;
  memcpy(u.sun_path + 1, name.data(), name.size());
  return bind(fd, reinterpret_cast<sockaddr*>(&u),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
}

// For a socket, this is the number that its /proc descriptor link and the tables carry; 0 if fstat
// fails.
uint64_t InodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// An abstract name holding a newline writes a second line into the Unix-domain table, which any
// local user can do. The part after the newline is built from the inodes of the TCP listener
// and of the naming socket itself.
struct ForgedName {
  const char* name;
  std::function<std::string(const std::string& tcpInode, const std::string& ownInode)> tail;
};

// After "0:" come three counters, then type, state, inode and path. Z therefore sits where a
// hexadecimal type belongs, while 0005 is well formed and only the inode is borrowed.
const ForgedName kForged[] = {
    {"TypeNotDecimal", [](auto&, auto&) { return "0: 0 0 0 Z 01 1 /p"; }},
    {"TypeNotDecimalOnOwnInode", [](auto&, auto& own) { return "0: 0 0 0 Z 01 " + own + " /p"; }},
    {"ShortLine", [](auto&, auto&) { return "0: 0"; }},
    {"CopiesTheTcpInode", [](auto& tcp, auto&) { return "0: 0 0 0 0005 01 " + tcp + " /fake"; }},
    {"RepeatsOwnInode", [](auto&, auto& own) { return "0: 0 0 0 0005 01 " + own + " /fake"; }},
    {"SeveralLines",
     [](auto& tcp, auto& own) {
       // The last line even copies the forger's true type, 0001, so only its path differs from the
       // genuine entry.
       return "0: 0 0 0 Z 01 1 /p\n0: 0 0 0 0002 01 " + tcp + " /fake\n0: 0 0 0 0001 01 " + own +
              " /fake\n";
     }},
};

void PrintTo(const ForgedName& f, std::ostream* os) {
  *os << f.name;
}

class ForgedUnixLineTest : public ::testing::TestWithParam<ForgedName> {};

TEST_P(ForgedUnixLineTest, OwnSocketsStillListed) {
  RealProc real;
  HeldSockets held;
  ASSERT_TRUE(held.Open("/tmp/ha_sockets_forged_" + std::to_string(getpid()) + ".sock"))
      << strerror(errno);
  int forger = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(forger, 0);
  const std::string label = "ha_forged_" + std::to_string(getpid());
  // The forger must exist before its name is built, because the name can contain its own inode.
  const std::string name =
      label + "\n" +
      GetParam().tail(std::to_string(InodeOf(held.tcp)), std::to_string(InodeOf(forger)));
  ASSERT_TRUE(BindAbstract(forger, name)) << strerror(errno);

  auto single = ListProcessSockets(getpid());
  SocketScanner scanner;
  auto scanned = scanner.List(getpid());
  close(forger);
  held.Close();
  ASSERT_TRUE(single.ok()) << single.err.message();
  ASSERT_TRUE(scanned.ok()) << scanned.err.message();
  auto have = Show(single.value);
  EXPECT_EQ(Show(scanned.value), have);
  for (const auto& w : held.Want()) EXPECT_TRUE(Contains(have, w)) << w;
  // The leading NUL is shown as "@", and the newline ends the genuine line, so only the label
  // remains of the name.
  EXPECT_TRUE(Contains(
      have,
      Show(SocketEntry{static_cast<uint32_t>(forger), 1, 1, {"@" + label, 0}, {"", 0}, "NONE"})));
  for (const auto& e : single.value) {
    // rfind from position 0 can match only at the start, so 0 means the path begins with "/fake".
    EXPECT_NE(e.Laddr.IP.rfind("/fake", 0), 0u) << Show(e);
    EXPECT_NE(e.Laddr.IP, "/p") << Show(e);
  }
  // A forged line that repeats an inode must neither add a second entry for its descriptor nor
  // displace the real one.
  for (int fd : {held.tcp, forger}) {
    EXPECT_EQ(
        std::count_if(single.value.begin(), single.value.end(),
                      [&](const SocketEntry& e) { return e.Fd == static_cast<uint32_t>(fd); }),
        1)
        << "fd " << fd;
  }
}

INSTANTIATE_TEST_SUITE_P(Sockets, ForgedUnixLineTest, ::testing::ValuesIn(kForged),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealSocketsTest, ScanOfChildrenEqualsPerChildListing) {
  RealProc real;
  constexpr int kChildren = 4;
  std::vector<pid_t> pids;
  std::vector<HeldSockets> held(kChildren);
  for (int i = 0; i < kChildren; ++i) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::string path =
        "/tmp/ha_sockets_child_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".sock";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      HeldSockets h;
      bool ok = h.Open(path);
      // Both ports share one int: 8080 and 5353 become 0x1F9014E9, which the parent splits into
      // 0x1F90 and 0x14E9.
      int msg[5] = {ok ? 1 : 0, h.tcp, h.udp, h.unixFd, h.tcpPort << 16 | h.udpPort};
      if (write(pipefd[1], msg, sizeof msg) != sizeof msg) _exit(1);
      // The child keeps its sockets open until it is killed; _exit keeps it from running the test
      // program's exit handlers.
      pause();
      _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // read that blocks forever.
    close(pipefd[1]);
    int msg[5] = {};
    ssize_t got = read(pipefd[0], msg, sizeof msg);
    close(pipefd[0]);
    pids.push_back(pid);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof msg));
    ASSERT_EQ(msg[0], 1);
    // These descriptor numbers belong to the child. Calling Close on this holder would close
    // unrelated descriptors of the parent, so the end of the test only unlinks the paths.
    held[i].tcp = msg[1];
    held[i].udp = msg[2];
    held[i].unixFd = msg[3];
    held[i].tcpPort = static_cast<uint16_t>(static_cast<unsigned>(msg[4]) >> 16);
    held[i].udpPort = static_cast<uint16_t>(msg[4] & 0xFFFF);
    held[i].path = path;
  }

  // One scanner serves all the children, which share a namespace, so every child must have its
  // sockets open before the first List.
  SocketScanner scanner;
  for (int i = 0; i < kChildren; ++i) {
    auto scanned = scanner.List(pids[i]);
    auto single = ListProcessSockets(pids[i]);
    // EXPECT rather than ASSERT lets the test go on to kill and reap the children after a
    // mismatch.
    EXPECT_TRUE(scanned.ok()) << scanned.err.message();
    EXPECT_EQ(Show(scanned.value), Show(single.value));
    auto have = Show(scanned.value);
    for (const auto& w : held[i].Want()) EXPECT_TRUE(Contains(have, w)) << w;
  }
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (const auto& h : held) unlink(h.path.c_str());
}

}  // namespace
}  // namespace hostagent::procinfo
