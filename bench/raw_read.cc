/*
 * Walks the process entries of a root and adds up the bytes that reading their files yields.
 * RawRead builds a ProcDir for each process, and the helpers work the same through a directory
 * descriptor or a path prefix. ReadFdLinks runs before ReadTables because its answer decides
 * whether the tables are read at all. Files that cannot be opened add nothing.
 */
#include "bench/raw_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace hostagent::bench {
namespace {

constexpr std::array<const char*, 5> kTables = {"tcp", "tcp6", "udp", "udp6", "unix"};
constexpr std::array<const char*, 4> kFiles = {"stat", "status", "cmdline", "statm"};

// Where one process's files are opened from: a descriptor of its directory, or its path.
struct ProcDir {
  int fd = -1;       // AT_FDCWD when opening by path
  std::string base;  // "root/pid/" when opening by path, else empty

  // The name to pass beside fd for the file `name` of the process.
  std::string Name(const char* name) const { return base + name; }
};

size_t ReadWhole(const ProcDir& dir, const char* name) {
  // Kept between calls, so only the first pays for the allocation; every read overwrites it, which
  // rules out concurrent calls.
  static std::vector<char> buf(size_t{64} << 10);
  int fd = ::openat(dir.fd, dir.Name(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

// Reads every link of the process's fd directory; true when one of them is a socket.
bool ReadFdLinks(const ProcDir& dir, RawReadCount& count) {
  int fdDir = ::openat(dir.fd, dir.Name("fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdDir < 0) return false;
  // On success the stream owns fdDir and closedir closes it; only when fdopendir fails must the
  // descriptor be closed by hand.
  DIR* entries = ::fdopendir(fdDir);
  if (entries == nullptr) {
    ::close(fdDir);
    return false;
  }
  bool sockets = false;
  char link[256];
  while (const dirent* ent = ::readdir(entries)) {
    if (ent->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(fdDir, ent->d_name, link, sizeof link);
    if (n <= 0) continue;
    count.bytes += static_cast<size_t>(n);
    // readlinkat adds no terminating zero, so the length is checked before eight bytes are
    // compared: "socket:[57]" gives n = 11 and matches.
    if (n > 8 && std::memcmp(link, "socket:[", 8) == 0) sockets = true;
  }
  ::closedir(entries);
  return sockets;
}

void ReadTables(const ProcDir& dir, RawReadCount& count) {
  for (const char* table : kTables) {
    count.bytes += ReadWhole(dir, (std::string("net/") + table).c_str());
  }
  ++count.namespaces;
}

}  // namespace

RawReadCount RawRead(const std::string& root, RawReadMode mode) {
  RawReadCount count;
  std::vector<std::string> pids;
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* ent = ::readdir(dir)) {
      if (ent->d_name[0] >= '1' && ent->d_name[0] <= '9') pids.emplace_back(ent->d_name);
    }
    ::closedir(dir);
  }
  std::set<std::pair<dev_t, ino_t>> seen;
  char exe[4096];
  for (const std::string& pid : pids) {
    ProcDir dir;
    if (mode.byPath) {
      dir.fd = AT_FDCWD;
      dir.base = root + "/" + pid + "/";
    } else {
      dir.fd = ::open((root + "/" + pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir.fd < 0) continue;
    }
    ++count.processes;
    for (const char* file : kFiles) count.bytes += ReadWhole(dir, file);
    ssize_t n = ::readlinkat(dir.fd, dir.Name("exe").c_str(), exe, sizeof exe);
    if (n > 0) count.bytes += static_cast<size_t>(n);
    if (ReadFdLinks(dir, count)) {
      struct stat st;
      bool first = true;
      // When the stat fails, first stays true and the tables are read anyway; otherwise processes
      // with the same device and inode share one read.
      if (!mode.tablesPerProcess && ::fstatat(dir.fd, dir.Name("ns/net").c_str(), &st, 0) == 0) {
        first = seen.emplace(st.st_dev, st.st_ino).second;
      }
      if (first) ReadTables(dir, count);
    }
    // AT_FDCWD is not an open descriptor, so by-path mode has nothing to close.
    if (!mode.byPath) ::close(dir.fd);
  }
  return count;
}

}  // namespace hostagent::bench
