/*
 * Turns strings and numbers into files that a /proc reader can parse, under a temporary directory
 * that HOST_PROC and HOST_ETC name while a FakeProcTree lives. The free functions only format
 * text; the members put it on disk and make the folders it needs. The calls share no state but
 * that directory, so a later write to a path replaces the earlier one, while fd links and shared
 * namespaces need a name not yet taken.
 */
#include "tests/support/fake_proc_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "procinfo/container.h"

namespace hostagent::support {
namespace {

namespace fs = std::filesystem;

// Makes `dir` and its parents; a failure shows in the write that follows.
void MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

void WriteAt(const std::string& root, const std::string& rel, const std::string& content) {
  fs::path path = root + "/" + rel;
  MakeDirs(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A folder that MakeDirs could not create shows here, because the failed open has already set
  // the stream's fail bit.
  EXPECT_TRUE(out.good()) << path;
}

}  // namespace

const char* const kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode";
const char* const kUnixHeader = "Num       RefCount Protocol Flags    Type St Inode Path";
const char* const kZero4 = "00000000:0000";
const char* const kZero6 = "00000000000000000000000000000000:0000";

// Tgid equals Pid, so the process reads as its own thread group leader. The memory figures are
// fixed: VmRSS stays 3900 kB whatever residentPages puts into statm.
std::string StatusText(const std::string& name, char state, int pid) {
  std::string s;
  s += "Name:\t" + name + "\n";
  s += "Umask:\t0022\n";
  s += std::string("State:\t") + state + " (whatever)\n";
  s += "Tgid:\t" + std::to_string(pid) + "\nNgid:\t0\nPid:\t" + std::to_string(pid) + "\n";
  s += "PPid:\t1\nTracerPid:\t0\n";
  s += "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n";
  s += "FDSize:\t64\nGroups:\t4 24 27 1000 \n";
  s += "VmPeak:\t   12000 kB\nVmSize:\t   11000 kB\nVmLck:\t       0 kB\nVmPin:\t       0 kB\n";
  s += "VmHWM:\t    4000 kB\nVmRSS:\t    3900 kB\nVmData:\t    1000 kB\nVmStk:\t     132 kB\n";
  s += "VmSwap:\t       0 kB\nThreads:\t3\n";
  s += "SigQ:\t0/63432\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n";
  s += "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\nSigCgt:\t00000001800004ec\n";
  s += "Cpus_allowed_list:\t0-1\n";
  s += "voluntary_ctxt_switches:\t150\nnonvoluntary_ctxt_switches:\t7\n";
  return s;
}

// The map is keyed by field number and iterates in ascending order, so the fields may be set in
// any order.
std::string StatLine(int pid, const FakeProcess& p) {
  std::map<int, std::string> f;
  for (int i = 1; i <= 52; ++i) f[i] = "0";
  f[1] = std::to_string(pid);
  // The kernel keeps at most 15 bytes of a command name in stat; the status text carries the same
  // name uncut.
  f[2] = "(" + p.name.substr(0, 15) + ")";
  f[3] = std::string(1, p.state);
  f[4] = "1";
  f[18] = "20";
  f[14] = p.utime;
  f[15] = p.stime;
  f[22] = std::to_string(p.startTicks);
  f[42] = p.blkio;
  // Applied last, so an override beats the values set above; a number over 52 adds a field at the
  // end.
  for (const auto& [k, v] : p.statOverrides) f[k] = v;
  std::string s;
  for (const auto& [k, v] : f) {
    // Dropping a field shifts the rest: with 22 emptied, the text of field 23 becomes the 22nd on
    // the line.
    if (v.empty()) continue;  // an empty override drops the field
    if (!s.empty()) s += ' ';
    s += v;
  }
  return s + "\n";
}

std::string InetLine(const std::string& local, const std::string& remote, const std::string& state,
                     const std::string& inode) {
  // Split on blanks, the inode is the tenth column, since each queue pair and timer pair is joined
  // by a colon.
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0";
}

std::string UnixLine(const std::string& type, const std::string& inode, const std::string& path) {
  std::string line = "0000000000000000: 00000002 00000000 00010000 " + type + " 01 " + inode;
  if (!path.empty()) line += " " + path;
  return line;
}

// Members are built in the order the header declares them: the paths need dir_, and the
// environment settings need the paths.
FakeProcTree::FakeProcTree()
    : dir_("ha_fakeproc"),
      proc_(dir_.path() + "/proc"),
      etc_(dir_.path() + "/etc"),
      procEnv_("HOST_PROC", proc_),
      etcEnv_("HOST_ETC", etc_) {
  MakeDirs(proc_);
  MakeDirs(etc_);
  procinfo::ResetContainerVerdictForTest();
  Write("stat", "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n");
  Write("meminfo", "MemTotal:        4194304 kB\nMemFree:         1000000 kB\n");
}

FakeProcTree::~FakeProcTree() {
  // This body runs before the members are destroyed, so the reset happens while the environment
  // still points at the fake tree.
  procinfo::ResetContainerVerdictForTest();
}

std::string FakeProcTree::Path(int pid, const std::string& rel) const {
  return proc_ + "/" + std::to_string(pid) + "/" + rel;
}

void FakeProcTree::Write(const std::string& rel, const std::string& content) {
  WriteAt(proc_, rel, content);
}

void FakeProcTree::WriteEtc(const std::string& rel, const std::string& content) {
  WriteAt(etc_, rel, content);
}

void FakeProcTree::WriteHost(const std::string& rel, const std::string& content) {
  WriteAt(dir_.path(), rel, content);
}

void FakeProcTree::Mkdir(const std::string& rel) {
  MakeDirs(proc_ + "/" + rel);
}

void FakeProcTree::Remove(const std::string& rel) {
  std::error_code ec;
  fs::remove_all(proc_ + "/" + rel, ec);
}

void FakeProcTree::Symlink(const std::string& target, const std::string& rel) {
  fs::path path = proc_ + "/" + rel;
  MakeDirs(path.parent_path());
  ::unlink(path.c_str());
  // symlink fails on an existing name, hence the unlink before it. The target is stored as text
  // and need not exist.
  EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

void FakeProcTree::AddProcess(int pid, const FakeProcess& p) {
  std::string d = std::to_string(pid) + "/";
  Write(d + "status", StatusText(p.name, p.state, pid));
  Write(d + "stat", StatLine(pid, p));
  Write(d + "cmdline", p.cmdline);
  Write(d + "statm", "100 " + std::to_string(p.residentPages) + " 5 1 0 40 0\n");
  if (!p.exe.empty()) Symlink(p.exe, d + "exe");
}

// Unlike Symlink, this does not replace: a name used twice for one pid fails the assertion, which
// leaves only this function, not the calling test.
void FakeProcTree::Link(int pid, const std::string& name, const std::string& target) {
  MakeDirs(Path(pid, "fd"));
  ASSERT_EQ(::symlink(target.c_str(), Path(pid, "fd/" + name).c_str()), 0);
}

void FakeProcTree::Socket(int pid, int fd, const std::string& inode) {
  Link(pid, std::to_string(fd), "socket:[" + inode + "]");
}

// Opening the stream truncates, so a second call for the same table replaces its lines instead of
// adding to them.
void FakeProcTree::Table(int pid, const std::string& name, const std::vector<std::string>& lines) {
  MakeDirs(Path(pid, "net"));
  std::ofstream f(Path(pid, "net/" + name), std::ios::binary);
  f << (name == "unix" ? kUnixHeader : kTcpHeader) << "\n";
  for (const auto& l : lines) f << l << "\n";
}

// Wipes lines already written to these tables, so call it before filling one with Table.
void FakeProcTree::EmptyTables(int pid) {
  for (const char* t : {"tcp", "tcp6", "udp", "udp6", "unix"}) Table(pid, t, {});
}

void FakeProcTree::Namespace(int pid) {
  MakeDirs(Path(pid, "ns"));
  std::ofstream(Path(pid, "ns/net")) << "net";
}

// Needs Namespace(asPid) first and no ns/net yet for pid. A hard link shares device and inode
// number, so stat reports both paths as one file.
void FakeProcTree::SameNamespace(int pid, int asPid) {
  MakeDirs(Path(pid, "ns"));
  ASSERT_EQ(::link(Path(asPid, "ns/net").c_str(), Path(pid, "ns/net").c_str()), 0);
}

}  // namespace hostagent::support
