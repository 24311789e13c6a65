// The sockets of one network namespace as one scan has read them so far, from the text tables
// or over sock_diag, and the entries of a process among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "procinfo/net_table.h"
#include "procinfo/socket_entry.h"
#include "procinfo/socket_fds.h"

namespace hostagent::procinfo {

// One socket of a namespace.
struct StoredLine {
  // Where the socket's line stands in the text tables: lower comes first. The table in the top
  // byte, then the part of the table (listeners come before the other TCP sockets), then the
  // place within the part.
  uint64_t order = 0;
  uint8_t table = 0;  // index into kTables: a TableKind
  InetLine inet;      // TCP and UDP sockets; inet.inode is set for every socket
  uint32_t unixType = 0;
  uint32_t pathOffset = 0;  // Unix-domain path within the namespace's path text
  uint32_t pathLength = 0;
};

// The order of the place-th line of part `part` of table `table`.
constexpr uint64_t LineOrder(size_t table, unsigned part, uint64_t place) {
  return static_cast<uint64_t>(table) << 56 | static_cast<uint64_t>(part) << 48 |
         (place & ((uint64_t{1} << 48) - 1));
}

class NsSockets {
 public:
  size_t size() const { return lines_.size(); }
  const StoredLine& line(size_t i) const { return lines_[i]; }
  std::string_view Path(const StoredLine& line) const {
    return std::string_view(paths_).substr(line.pathOffset, line.pathLength);
  }

  // Appends a socket; path is its Unix-domain path. False when the path text is full.
  bool Append(StoredLine line, std::string_view path = {});
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The index of the first line of inode by order, or kNone. Lines appended since the last
  // call are indexed first, so lookups cost the index of every line once.
  size_t Find(uint64_t inode);
  // Forgets the lines from the n-th on.
  void Truncate(size_t n);
  // Forgets every line.
  void Clear();

  // Reads the five text tables under netDir, in order, keeping the first usable line of each
  // inode (a later one can only be forged). Returns the failure of a table, after which
  // nothing is kept.
  TableFailure ReadText(const TableReader& reader, const std::string& netDir);

 private:
  class TextSink;
  void IndexNew();

  std::vector<StoredLine> lines_;
  std::string paths_;
  std::unordered_map<uint64_t, uint32_t> byInode_;  // the first line of each inode, by order
  size_t indexed_ = 0;                              // lines_[0, indexed_) are in byInode_
};

// The line of one of a process's sockets, with its Unix-domain path.
struct LineHit {
  const StoredLine* line = nullptr;
  std::string_view path;
};

// The entries of a process's sockets, in the tables' order: fds are the process's
// descriptors, hits the lines of its inodes. Repeats are removed.
std::vector<SocketEntry> EntriesFromHits(std::vector<LineHit> hits, const SocketFds& fds);

}  // namespace hostagent::procinfo
