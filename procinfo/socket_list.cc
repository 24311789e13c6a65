#include "procinfo/socket_list.h"

#include <unordered_set>

#include "procinfo/root.h"

namespace hostagent::procinfo {
namespace {

// Collects the lines of the process's own sockets while the tables are read. The kernel lists
// each socket once across the five tables, so only the first usable line of an inode counts; a
// later one can only be forged.
class ProcessSink : public TableSink {
 public:
  ProcessSink(const SocketFds& fds, std::vector<SocketEntry>& out) : fds_(fds), out_(out) {}

  bool Wants(uint64_t inode) override {
    return fds_.Find(inode) != nullptr && !listed_.contains(inode);
  }

  void OnInet(const TableDef& def, const InetFields& f) override {
    const std::vector<uint32_t>* held = fds_.Find(f.inode);
    InetLine line;
    if (held == nullptr || !DecodeInetLine(f, def, line)) return;
    if (!listed_.insert(f.inode).second) return;
    out_.push_back(InetEntry(held->front(), def, line));
  }

  void OnUnix(const UnixLine& u) override {
    const std::vector<uint32_t>* held = fds_.Find(u.inode);
    if (held == nullptr || !listed_.insert(u.inode).second) return;
    AppendUnixEntries(*held, u.type, u.path, out_);
  }

 private:
  const SocketFds& fds_;
  std::vector<SocketEntry>& out_;
  std::unordered_set<uint64_t> listed_;  // inodes that already gave an entry
};

}  // namespace

SocketEntry InetEntry(uint32_t fd, const TableDef& def, const InetLine& line) {
  SocketEntry e;
  e.Fd = fd;
  e.Family = def.family;
  e.Type = def.type;
  e.Laddr = SockAddr{AddrText(line.local), line.local.port};
  e.Raddr = SockAddr{AddrText(line.remote), line.remote.port};
  e.Status = std::string(line.status);
  return e;
}

void AppendUnixEntries(const std::vector<uint32_t>& fds, uint32_t type, std::string_view path,
                       std::vector<SocketEntry>& out) {
  for (uint32_t fd : fds) {
    SocketEntry e;
    e.Fd = fd;
    e.Family = 1;
    e.Type = type;
    e.Laddr.IP = std::string(path);
    e.Status = "NONE";
    out.push_back(std::move(e));
  }
}

void RemoveRepeats(std::vector<SocketEntry>& entries) {
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size());
  size_t kept = 0;
  std::string key;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SocketEntry& e = entries[i];
    // Texts carry their length so that no two different entries share a key.
    key.clear();
    key += std::to_string(e.Type);
    key += ' ';
    key += std::to_string(e.Laddr.IP.size());
    key += ':';
    key += e.Laddr.IP;
    key += ' ';
    key += std::to_string(e.Laddr.Port);
    key += ' ';
    key += std::to_string(e.Raddr.IP.size());
    key += ':';
    key += e.Raddr.IP;
    key += ' ';
    key += std::to_string(e.Raddr.Port);
    key += ' ';
    key += e.Status;
    if (!seen.insert(key).second) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
}

std::string NetDir(const std::string& root, int32_t pid) {
  return JoinPath(root, std::to_string(pid), "net");
}

Result<std::vector<SocketEntry>> ListFromTables(const TableReader& reader,
                                                const std::string& netDir, const SocketFds& fds) {
  Result<std::vector<SocketEntry>> r;
  ProcessSink sink(fds, r.value);
  r.err = ReadTables(reader, netDir, sink).At(netDir);
  if (r.err) {
    r.value.clear();
    return r;
  }
  RemoveRepeats(r.value);
  return r;
}

}  // namespace hostagent::procinfo
