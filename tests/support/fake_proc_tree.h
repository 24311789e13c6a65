// A fake process file system and configuration directory under a temporary directory, pointed
// at by HOST_PROC and HOST_ETC for the life of the object: per-process files, fd links,
// network tables and namespace identities, written the way the kernel lays them out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace hostagent::support {

// The files of one fake process.
struct FakeProcess {
  std::string name = "worker";  // Name line of status
  char state = 'S';
  std::string cmdline = std::string("/usr/bin/worker\0--flag\0", 23);  // raw bytes
  std::string exe = "/usr/bin/worker";       // link target; empty: no link
  uint64_t startTicks = 500;                 // stat field 22
  std::string utime = "0";                   // stat field 14
  std::string stime = "0";                   // stat field 15
  std::string blkio = "0";                   // stat field 42
  uint64_t residentPages = 10;               // statm field 2
  std::map<int, std::string> statOverrides;  // stat field number -> text
};

// A status table as the kernel writes it, with every figure that the layer checks.
std::string StatusText(const std::string& name, char state, int pid = 42);

// A stat line of 52 fields; `overrides` replaces fields by number (2 is the whole "(comm)").
std::string StatLine(int pid, const FakeProcess& p);

// The header lines of net/tcp (also tcp6, udp, udp6) and of net/unix.
extern const char* const kTcpHeader;
extern const char* const kUnixHeader;

// The unspecified address and port as the IPv4 and IPv6 tables write them.
extern const char* const kZero4;
extern const char* const kZero6;

// A TCP/UDP table line as the kernel writes it.
std::string InetLine(const std::string& local, const std::string& remote, const std::string& state,
                     const std::string& inode);

// A Unix-domain table line; path empty means unnamed.
std::string UnixLine(const std::string& type, const std::string& inode,
                     const std::string& path = "");

class FakeProcTree {
 public:
  // An empty process root but for the system-wide stat and meminfo, and an empty etc.
  FakeProcTree();
  ~FakeProcTree();
  FakeProcTree(const FakeProcTree&) = delete;
  FakeProcTree& operator=(const FakeProcTree&) = delete;

  const std::string& proc() const { return proc_; }
  const std::string& etc() const { return etc_; }
  // The folder that holds proc and etc, standing for the host's "/".
  const std::string& host() const { return dir_.path(); }
  // <proc>/<pid>/<rel>
  std::string Path(int pid, const std::string& rel) const;

  // Writes a file below the process root (or etc), making its folders.
  void Write(const std::string& rel, const std::string& content);
  void WriteEtc(const std::string& rel, const std::string& content);
  // Writes a file below host(), such as usr/lib/os-release.
  void WriteHost(const std::string& rel, const std::string& content);
  void Mkdir(const std::string& rel);
  void Remove(const std::string& rel);
  // <proc>/<rel> -> target, replacing what was there.
  void Symlink(const std::string& target, const std::string& rel);

  // status, stat, cmdline, statm and the exe link of `pid`.
  void AddProcess(int pid, const FakeProcess& p);

  // fd/<name> -> target
  void Link(int pid, const std::string& name, const std::string& target);
  // fd/<fd> -> socket:[inode]
  void Socket(int pid, int fd, const std::string& inode);
  // net/<name> with the right header and the given lines.
  void Table(int pid, const std::string& name, const std::vector<std::string>& lines);
  // All five tables, empty but for their headers.
  void EmptyTables(int pid);
  // ns/net as a regular file; a second pid may share its identity through a hard link.
  void Namespace(int pid);
  void SameNamespace(int pid, int asPid);

 private:
  TempDir dir_;
  std::string proc_, etc_;
  ScopedEnv procEnv_, etcEnv_;
};

// The real /proc and /etc: HOST_PROC and HOST_ETC unset while it lives.
class RealProc {
 public:
  RealProc() : proc_("HOST_PROC", std::nullopt), etc_("HOST_ETC", std::nullopt) {}

 private:
  ScopedEnv proc_, etc_;
};

}  // namespace hostagent::support
