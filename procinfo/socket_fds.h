// The socket descriptors of a process, read from the links under its fd directory.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace hostagent::procinfo {

struct SocketFds {
  // Socket inode -> the descriptors that refer to it, in directory order.
  std::unordered_map<uint64_t, std::vector<uint32_t>> byInode;

  bool empty() const { return byInode.empty(); }
  // The descriptors of inode, or nullptr when the process does not hold it.
  const std::vector<uint32_t>* Find(uint64_t inode) const {
    auto it = byInode.find(inode);
    return it == byInode.end() ? nullptr : &it->second;
  }
};

// Lists root/<pid>/fd in the kernel's order and records every entry whose name is a decimal
// descriptor number and whose link reads "socket:[INODE]". A directory that cannot be opened
// or listed yields nothing.
SocketFds ReadSocketFds(const std::string& root, int32_t pid);

}  // namespace hostagent::procinfo
