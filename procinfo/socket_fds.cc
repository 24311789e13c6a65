/*
 * Turns a process's fd directory into a map from socket inode to descriptors. ReadSocketFds walks
 * the directory once, and an entry must pass two filters: ParseFd on its name, then SocketInode on
 * its link target. An entry that fails either is skipped, while a listing error empties the whole
 * map.
 */
#include "procinfo/socket_fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "procinfo/net_table.h"
#include "procinfo/root.h"

namespace hostagent::procinfo {
namespace {

bool ParseFd(std::string_view name, uint32_t& out) {
  // Ten digits are enough for UINT32_MAX (4294967295) and cannot overflow the 64-bit sum, so the
  // range check after the loop is exact.
  if (name.empty() || name.size() > 10) return false;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// The inode of a "socket:[INODE]" link target.
bool SocketInode(std::string_view target, uint64_t& out) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.size() < kPrefix.size() + 2 || target.substr(0, kPrefix.size()) != kPrefix ||
      target.back() != ']') {
    return false;
  }
  return ParseInode(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1), out);
}

}  // namespace

SocketFds ReadSocketFds(const std::string& root, int32_t pid) {
  SocketFds fds;
  if (pid <= 0) return fds;
  const std::string dirPath = JoinPath(root, std::to_string(pid), "fd");
  int dfd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fds;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return fds;
  }
  // "socket:[" plus at most 20 digits and "]" fits easily; a longer target is no socket link.
  char buf[64];
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) fds.byInode.clear();  // listing failed part way: record nothing
      break;
    }
    uint32_t fd = 0;
    if (!ParseFd(ent->d_name, fd)) continue;
    ssize_t n = ::readlinkat(::dirfd(dir), ent->d_name, buf, sizeof buf);
    // readlinkat truncates silently, so a result that fills buf may be incomplete.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    uint64_t inode = 0;
    if (!SocketInode(std::string_view(buf, static_cast<size_t>(n)), inode)) continue;
    fds.byInode[inode].push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace hostagent::procinfo
