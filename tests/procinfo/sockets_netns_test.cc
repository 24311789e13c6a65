// SocketScanner and the identity of network namespaces: children in namespaces of their own,
// and the descriptors the scanner holds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "procinfo/socket_entry.h"
#include "procinfo/socket_scanner.h"
#include "tests/procinfo/socket_fixture.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcTree;
using support::InetLine;
using support::RealProc;
using support::UnixLine;

// A child process in a network namespace of its own, holding one abstract Unix-domain socket.
class NsChild {
 public:
  NsChild() = default;
  NsChild(const NsChild&) = delete;
  NsChild& operator=(const NsChild&) = delete;
  ~NsChild() { Stop(); }

  // Starts the child; 0 once it holds the socket, else the errno of the step that failed.
  int Start(const std::string& name) {
    int fds[2];
    if (pipe(fds) != 0) return errno;
    pid_ = fork();
    if (pid_ < 0) {
      int err = errno;
      close(fds[0]);
      close(fds[1]);
      return err;
    }
    if (pid_ == 0) {
      close(fds[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int err = 0;
      if (unshare(CLONE_NEWNET) != 0) err = errno;
      if (err == 0) err = HoldAbstract(name);
      if (write(fds[1], &err, sizeof err) != sizeof err || err != 0) _exit(1);
      for (;;) pause();
    }
    close(fds[1]);
    int err = EIO;
    if (read(fds[0], &err, sizeof err) != sizeof err) err = EIO;
    close(fds[0]);
    return err;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

  // The inode number of the child's namespace; 0 when it cannot be read.
  ino_t NsInode() const {
    struct stat st {};
    std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

 private:
  static int HoldAbstract(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof u.sun_path) return ENAMETOOLONG;
    memcpy(u.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return bind(fd, reinterpret_cast<sockaddr*>(&u), len) == 0 ? 0 : errno;
  }

  pid_t pid_ = -1;
};

// The paths of the Unix-domain entries.
std::vector<std::string> UnixPaths(const std::vector<SocketEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.Family == 1) out.push_back(e.Laddr.IP);
  }
  return out;
}

// The kernel hands the number of a freed namespace out again, lowest first. A namespace born
// while a scan runs must not be taken for one the scan met before and which has since gone.
TEST(SocketScannerNamespaceTest, NewNamespaceIsNotTakenForAGoneOne) {
  RealProc real;
  const std::string tag = std::to_string(getpid());
  SocketScanner scanner;

  NsChild first;
  int err = first.Start("ha_ns_first_" + tag);
  if (err == EPERM) GTEST_SKIP() << "creating a network namespace is not permitted here";
  ASSERT_EQ(err, 0) << strerror(err);
  const ino_t firstIno = first.NsInode();
  ASSERT_NE(firstIno, 0u);
  auto seen = scanner.List(first.pid());
  ASSERT_TRUE(seen.ok()) << seen.err.message();
  EXPECT_EQ(UnixPaths(seen.value), std::vector<std::string>{"@ha_ns_first_" + tag});
  first.Stop();

  // Namespaces are torn down in the background: give a new one a few chances at the number.
  NsChild second;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    err = second.Start("ha_ns_second_" + tag);
    ASSERT_EQ(err, 0) << strerror(err);
    if (second.NsInode() == firstIno || std::chrono::steady_clock::now() >= until) break;
    second.Stop();
    usleep(10000);
  }
  auto listed = scanner.List(second.pid());
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  EXPECT_EQ(UnixPaths(listed.value), std::vector<std::string>{"@ha_ns_second_" + tag});
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// Whatever path a listing takes, nothing the scanner opened outlives it.
TEST(SocketScannerNamespaceTest, LeavesNoDescriptorOpen) {
  const size_t before = OpenDescriptors();
  ASSERT_GT(before, 0u);
  {
    FakeProcTree p;
    const std::string listener = InetLine("0100007F:0016", "00000000:0000", "0A", "100");
    for (int pid : {10, 11, 12, 13}) {
      p.EmptyTables(pid);
      p.Table(pid, "tcp", {listener});
      p.Table(pid, "unix", {UnixLine("0001", "300", "/run/a")});
      p.Socket(pid, 3, "100");
      p.Socket(pid, 4, "300");
    }
    p.Namespace(10);
    p.SameNamespace(11, 10);  // a namespace met again
    p.Namespace(12);
    // 13's namespace cannot be opened: a dangling link
    std::filesystem::create_directories(p.Path(13, "ns"));
    ASSERT_EQ(symlink("net:[1]", p.Path(13, "ns/net").c_str()), 0);
    // 14 ended while its tables were read; 15 has a namespace whose tables fail
    p.Namespace(14);
    p.Socket(14, 3, "100");
    p.Namespace(15);
    p.Socket(15, 3, "100");
    p.EmptyTables(15);
    std::filesystem::remove(p.Path(15, "net/udp"));
    std::filesystem::create_directories(p.Path(15, "net/udp"));

    SocketScanner scanner;
    for (int pid : {10, 11, 12, 13, 14, 15, 10, 14, 15}) {
      auto r = scanner.List(pid);
      EXPECT_EQ(r.ok(), pid <= 13) << pid << ": " << r.err.message();
      if (pid <= 13) {
        EXPECT_EQ(r.value.size(), 2u) << pid;
      }
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
  {
    RealProc real;
    NsChild child;
    int err = child.Start("ha_ns_fds_" + std::to_string(getpid()));
    SocketScanner scanner;
    EXPECT_TRUE(scanner.List(getpid()).ok());
    if (err == 0) {
      EXPECT_TRUE(scanner.List(child.pid()).ok());
      EXPECT_TRUE(scanner.List(child.pid()).ok());
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace hostagent::procinfo
