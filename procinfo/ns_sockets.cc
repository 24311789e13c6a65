/*
 * Holds one namespace's socket lines and picks out those of a process. Lines arrive through
 * Append, or through ReadText, whose sink indexes each line as it is stored. After plain appends
 * the index lags behind lines_ until Find catches it up. All Unix-domain paths share one string,
 * which lines refer to by offset and length.
 */
#include "procinfo/ns_sockets.h"

#include <algorithm>
#include <limits>

#include "procinfo/socket_list.h"

namespace hostagent::procinfo {

// Keeps the text tables' lines, each inode's first only: the index is kept up to date as
// lines come, so that a line is looked at only when its inode is new.
class NsSockets::TextSink : public TableSink {
 public:
  explicit TextSink(NsSockets& ns) : ns_(ns) {}

  bool Wants(uint64_t inode) override { return !ns_.byInode_.contains(inode); }

  void OnInet(const TableDef& def, const InetFields& f) override {
    StoredLine line;
    if (!DecodeInetLine(f, def, line.inet)) return;
    // The pointer difference is a table index only while def refers to an element of kTables
    // itself, not to a copy.
    line.table = static_cast<uint8_t>(&def - kTables.data());
    Add(line, {});
  }

  void OnUnix(const UnixLine& u) override {
    StoredLine line;
    line.table = static_cast<uint8_t>(TableKind::kUnix);
    line.inet.inode = u.inode;
    line.unixType = u.type;
    Add(line, u.path);
  }

 private:
  void Add(StoredLine& line, std::string_view path) {
    line.order = LineOrder(line.table, 0, ns_.lines_.size());
    if (!ns_.Append(line, path)) return;
    // Indexing here at once is what lets Wants turn down a second line of the same inode before it
    // is decoded.
    ns_.byInode_.emplace(line.inet.inode, static_cast<uint32_t>(ns_.lines_.size() - 1));
    ns_.indexed_ = ns_.lines_.size();
  }

  NsSockets& ns_;
};

// Offsets, lengths and line indexes are stored in 32 bits, hence both limits. A refused line
// changes nothing.
bool NsSockets::Append(StoredLine line, std::string_view path) {
  if (paths_.size() + path.size() > std::numeric_limits<uint32_t>::max() ||
      lines_.size() >= std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  line.pathOffset = static_cast<uint32_t>(paths_.size());
  line.pathLength = static_cast<uint32_t>(path.size());
  paths_.append(path);
  lines_.push_back(line);
  return true;
}

void NsSockets::IndexNew() {
  if (indexed_ == lines_.size()) return;
  byInode_.reserve(lines_.size());
  for (; indexed_ < lines_.size(); ++indexed_) {
    const StoredLine& line = lines_[indexed_];
    auto [it, added] = byInode_.try_emplace(line.inet.inode, static_cast<uint32_t>(indexed_));
    // Lines may be stored out of table order: a udp6 line (table 3) read after a Unix-domain one
    // (table 4) takes over a shared inode.
    if (!added && line.order < lines_[it->second].order)
      it->second = static_cast<uint32_t>(indexed_);
  }
}

size_t NsSockets::Find(uint64_t inode) {
  IndexNew();
  auto it = byInode_.find(inode);
  return it == byInode_.end() ? kNone : it->second;
}

void NsSockets::Truncate(size_t n) {
  if (n >= lines_.size()) return;
  // Paths lie in line order, so all text from here on belongs to dropped lines. The offset must be
  // read before lines_ shrinks.
  paths_.resize(lines_[n].pathOffset);
  lines_.resize(n);
  if (indexed_ > n) {
    byInode_.clear();
    indexed_ = 0;
  }
}

void NsSockets::Clear() {
  lines_ = {};
  paths_ = {};
  byInode_ = {};
  indexed_ = 0;
}

TableFailure NsSockets::ReadText(const TableReader& reader, const std::string& netDir) {
  Clear();
  TextSink sink(*this);
  TableFailure failure = ReadTables(reader, netDir, sink);
  if (failure) Clear();
  return failure;
}

std::vector<SocketEntry> EntriesFromHits(std::vector<LineHit> hits, const SocketFds& fds) {
  std::sort(hits.begin(), hits.end(),
            [](const LineHit& a, const LineHit& b) { return a.line->order < b.line->order; });
  std::vector<SocketEntry> out;
  out.reserve(hits.size());
  for (const LineHit& hit : hits) {
    const StoredLine& line = *hit.line;
    const std::vector<uint32_t>* held = fds.Find(line.inet.inode);
    if (held == nullptr) continue;
    const TableDef& def = kTables[line.table];
    if (def.IsUnix()) {
      AppendUnixEntries(*held, line.unixType, hit.path, out);
    } else {
      // However many descriptors hold the socket, it gives one entry, under the first.
      out.push_back(InetEntry(held->front(), def, line.inet));
    }
  }
  RemoveRepeats(out);
  return out;
}

}  // namespace hostagent::procinfo
