// A fake process root for socket tests: fd links and net/ tables under a temporary directory
// that HOST_PROC points at while the fixture lives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "procinfo/sockets.h"

namespace hostagent::procinfo::testing {

// One entry as "fd family type laddr:port raddr:port status" for readable comparisons.
inline std::string Show(const SocketEntry& e) {
  return std::to_string(e.Fd) + " " + std::to_string(e.Family) + " " + std::to_string(e.Type) +
         " " + e.Laddr.IP + "|" + std::to_string(e.Laddr.Port) + " " + e.Raddr.IP + "|" +
         std::to_string(e.Raddr.Port) + " " + e.Status;
}

inline std::vector<std::string> Show(const std::vector<SocketEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(Show(e));
  return out;
}

inline const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode";
inline const char* kUnixHeader = "Num       RefCount Protocol Flags    Type St Inode Path";

// A TCP/UDP table line as the kernel writes it.
inline std::string InetLine(const std::string& local, const std::string& remote,
                            const std::string& state, const std::string& inode) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0";
}

// A Unix-domain table line; path empty means unnamed.
inline std::string UnixLine(const std::string& type, const std::string& inode,
                            const std::string& path = "") {
  std::string line = "0000000000000000: 00000002 00000000 00010000 " + type + " 01 " + inode;
  if (!path.empty()) line += " " + path;
  return line;
}

class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/ha_fakeproc_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    const char* old = std::getenv("HOST_PROC");
    if (old != nullptr) oldEnv_ = old;
    setenv("HOST_PROC", root_.c_str(), 1);
  }
  ~FakeProc() {
    if (oldEnv_) {
      setenv("HOST_PROC", oldEnv_->c_str(), 1);
    } else {
      unsetenv("HOST_PROC");
    }
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(int pid, const std::string& rel) const {
    return root_ + "/" + std::to_string(pid) + "/" + rel;
  }

  // fd/<name> -> target
  void Link(int pid, const std::string& name, const std::string& target) {
    std::filesystem::create_directories(Path(pid, "fd"));
    ASSERT_EQ(symlink(target.c_str(), Path(pid, "fd/" + name).c_str()), 0);
  }
  void Socket(int pid, int fd, const std::string& inode) {
    Link(pid, std::to_string(fd), "socket:[" + inode + "]");
  }
  // net/<name> with the right header and the given lines.
  void Table(int pid, const std::string& name, const std::vector<std::string>& lines) {
    std::filesystem::create_directories(Path(pid, "net"));
    std::ofstream f(Path(pid, "net/" + name), std::ios::binary);
    f << (name == "unix" ? kUnixHeader : kTcpHeader) << "\n";
    for (const auto& l : lines) f << l << "\n";
  }
  // All five tables, empty but for their headers.
  void EmptyTables(int pid) {
    for (const char* t : {"tcp", "tcp6", "udp", "udp6", "unix"}) Table(pid, t, {});
  }
  // ns/net as a regular file; a second pid may share its identity through a hard link.
  void Namespace(int pid) {
    std::filesystem::create_directories(Path(pid, "ns"));
    std::ofstream(Path(pid, "ns/net")) << "net";
  }
  void SameNamespace(int pid, int asPid) {
    std::filesystem::create_directories(Path(pid, "ns"));
    ASSERT_EQ(link(Path(asPid, "ns/net").c_str(), Path(pid, "ns/net").c_str()), 0);
  }

 private:
  std::string root_;
  std::optional<std::string> oldEnv_;
};

// Unsets HOST_PROC for the test's lifetime.
class RealProc {
 public:
  RealProc() {
    if (const char* v = std::getenv("HOST_PROC")) old_ = v;
    unsetenv("HOST_PROC");
  }
  ~RealProc() {
    if (old_) setenv("HOST_PROC", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace hostagent::procinfo::testing
