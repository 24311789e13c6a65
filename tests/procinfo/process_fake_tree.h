// A fake process file system and configuration directory under a temporary directory, pointed
// at by HOST_PROC and HOST_ETC for the life of the object.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "procinfo/container.h"

namespace hostagent::procinfo::testing {

// The files of one fake process.
struct FakeProcess {
  // The status file gets the name in full, while the stat line gets its first 15 characters.
  std::string name = "worker";  // Name line of status
  char state = 'S';
  // The length of 23 takes in both NULs. Without it the string would end after the program path.
  std::string cmdline = std::string("/usr/bin/worker\0--flag\0", 23);  // raw bytes
  std::string exe = "/usr/bin/worker";       // link target; empty: no link
  uint64_t startTicks = 500;                 // stat field 22
  // The time fields are text and not numbers, so that a test can put in fractions, huge values or
  // words.
  std::string utime = "0";                   // stat field 14
  std::string stime = "0";                   // stat field 15
  std::string blkio = "0";                   // stat field 42
  uint64_t residentPages = 10;               // statm field 2
  // Applied after all other fields, so an entry here wins over the members above. An empty text
  // removes the field from the line.
  std::map<int, std::string> statOverrides;  // stat field number -> text
};

// A status table as the kernel writes it, with every figure that the layer checks.
inline std::string StatusText(const std::string& name, char state, int pid = 42) {
  std::string s;
  s += "Name:\t" + name + "\n";
  s += "Umask:\t0022\n";
  // The string has to be built first: adding a char to a bare literal would move the pointer
  // instead of appending the letter.
  s += std::string("State:\t") + state + " (whatever)\n";
  // Tgid equals Pid, which marks the entry as a process of its own and not a thread of another.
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

// A stat line of 52 fields; `overrides` replaces fields by number (2 is the whole "(comm)").
inline std::string StatLine(int pid, const FakeProcess& p) {
  // The map is ordered by field number, so the loop at the end writes the fields in the right
  // order, however they were set.
  std::map<int, std::string> f;
  for (int i = 1; i <= 52; ++i) f[i] = "0";
  f[1] = std::to_string(pid);
  f[2] = "(" + p.name.substr(0, 15) + ")";
  f[3] = std::string(1, p.state);
  f[4] = "1";
  f[18] = "20";
  f[14] = p.utime;
  f[15] = p.stime;
  f[22] = std::to_string(p.startTicks);
  f[42] = p.blkio;
  for (const auto& [k, v] : p.statOverrides) f[k] = v;
  std::string s;
  for (const auto& [k, v] : f) {
    // Dropping a field moves the later ones down by one. With 42 removed, the text of field 43
    // stands in its place, so shortening the line means dropping everything from some number to
    // the end.
    if (v.empty()) continue;  // an empty override drops the field
    if (!s.empty()) s += ' ';
    s += v;
  }
  return s + "\n";
}

// Owns its temporary directory and the two environment variables while it lives. The variables
// belong to the whole process, so trees that overlap must be destroyed in reverse order for each
// to restore what it found.
class FakeTree {
 public:
  FakeTree() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/ha_procfacts_XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    proc_ = dir_ + "/proc";
    etc_ = dir_ + "/etc";
    ::mkdir(proc_.c_str(), 0755);
    ::mkdir(etc_.c_str(), 0755);
    // The old values must be saved before the variables are set below, or the destructor would
    // restore the paths of this tree.
    Save("HOST_PROC", oldProc_);
    Save("HOST_ETC", oldEtc_);
    ::setenv("HOST_PROC", proc_.c_str(), 1);
    ::setenv("HOST_ETC", etc_.c_str(), 1);
    ResetContainerVerdictForTest();
    Write("stat", "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n");
    // 4194304 kB is 4 GiB, so a process with 100 MiB resident has a share of 2.44140625 percent.
    Write("meminfo", "MemTotal:        4194304 kB\nMemFree:         1000000 kB\n");
  }
  ~FakeTree() {
    Restore("HOST_PROC", oldProc_);
    Restore("HOST_ETC", oldEtc_);
    ResetContainerVerdictForTest();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A copy would remove the same directory and restore the environment a second time.
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  const std::string& proc() const { return proc_; }
  const std::string& etc() const { return etc_; }

  // Writes a file below the process root, making its folders.
  void Write(const std::string& rel, const std::string& content) { WriteAt(proc_, rel, content); }
  void WriteEtc(const std::string& rel, const std::string& content) { WriteAt(etc_, rel, content); }
  void Mkdir(const std::string& rel) { MakeDirs(proc_ + "/" + rel); }
  // Takes a file or a whole folder, and a path that does not exist is no error.
  void Remove(const std::string& rel) {
    std::system(("rm -rf '" + proc_ + "/" + rel + "'").c_str());
  }
  // The target comes first, as in symlink(2), and need not exist. An existing file or link at the
  // path is removed beforehand, because symlink does not replace one.
  void Symlink(const std::string& target, const std::string& rel) {
    std::string path = proc_ + "/" + rel;
    MakeDirs(path.substr(0, path.rfind('/')));
    ::unlink(path.c_str());
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }

  // Calling this again for the same PID overwrites its files, but with an empty `exe` a link made
  // earlier stays.
  void AddProcess(int pid, const FakeProcess& p) {
    std::string d = std::to_string(pid) + "/";
    Write(d + "status", StatusText(p.name, p.state, pid));
    Write(d + "stat", StatLine(pid, p));
    Write(d + "cmdline", p.cmdline);
    Write(d + "statm", "100 " + std::to_string(p.residentPages) + " 5 1 0 40 0\n");
    if (!p.exe.empty()) Symlink(p.exe, d + "exe");
  }

 private:
  static void Save(const char* name, std::optional<std::string>& slot) {
    const char* v = std::getenv(name);
    // Stored as a string of its own, since a later setenv may invalidate the pointer. A variable
    // that was not set leaves the slot empty, and Restore then unsets it instead of making it
    // blank.
    if (v != nullptr) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static void MakeDirs(const std::string& path) {
    // Makes each leading part of an absolute path in turn: for "/a/b/c" that is "/", "/a", "/a/b"
    // and, after the loop, the whole path. Folders that exist already make mkdir fail, which is
    // ignored.
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
      ::mkdir(path.substr(0, at).c_str(), 0755);
    }
    ::mkdir(path.c_str(), 0755);
  }
  static void WriteAt(const std::string& root, const std::string& rel, const std::string& content) {
    std::string path = root + "/" + rel;
    MakeDirs(path.substr(0, path.rfind('/')));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writes the string by its length, so NUL bytes inside a command line reach the file.
    out << content;
    EXPECT_TRUE(out.good()) << path;
  }

  std::string dir_, proc_, etc_;
  std::optional<std::string> oldProc_, oldEtc_;
};

}  // namespace hostagent::procinfo::testing
