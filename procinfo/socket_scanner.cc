#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "procinfo/net_table.h"
#include "procinfo/root.h"
#include "procinfo/socket_fds.h"
#include "procinfo/socket_list.h"
#include "procinfo/socket_scanner.h"

namespace hostagent::procinfo {
namespace {

// At most this many namespaces are held open by one scanner; the processes of any further
// namespace read their own tables. It leaves most of the usual limit of 1024 descriptors free.
constexpr size_t kMaxHeldNamespaces = 256;

// An open descriptor on a namespace. While it is open the namespace lives on, and the inode
// number that names it cannot be handed to another one.
class NsHandle {
 public:
  NsHandle() = default;
  explicit NsHandle(int fd) : fd_(fd) {}
  NsHandle(NsHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  NsHandle& operator=(NsHandle&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  NsHandle(const NsHandle&) = delete;
  NsHandle& operator=(const NsHandle&) = delete;
  ~NsHandle() { Close(); }

  int fd() const { return fd_; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// One usable table line of a namespace, kept in table order.
struct StoredLine {
  uint8_t table = 0;  // index into kTables
  InetLine inet;      // TCP and UDP lines (inet.inode is set for every line)
  uint32_t unixType = 0;
  uint32_t pathOffset = 0;  // Unix-domain path within NsTables::paths
  uint32_t pathLength = 0;
};

// The parsed tables of one network namespace.
struct NsTables {
  NsHandle held;  // keeps the namespace, and so its key, for the scanner's lifetime
  TableFailure failure;
  std::vector<StoredLine> lines;
  std::unordered_map<uint64_t, uint32_t> byInode;  // the line of each inode
  std::string paths;

  // The kernel lists each socket once across the five tables: the first usable line of an
  // inode is kept and any later one, which can only be forged, is dropped.
  bool Add(const StoredLine& line) {
    if (!byInode.try_emplace(line.inet.inode, static_cast<uint32_t>(lines.size())).second) {
      return false;
    }
    lines.push_back(line);
    return true;
  }
};

class StoreSink : public TableSink {
 public:
  explicit StoreSink(NsTables& ns) : ns_(ns) {}

  bool Wants(uint64_t inode) override { return !ns_.byInode.contains(inode); }

  void OnInet(const TableDef& def, const InetFields& f) override {
    StoredLine line;
    if (!DecodeInetLine(f, def, line.inet)) return;
    line.table = static_cast<uint8_t>(&def - kTables.data());
    ns_.Add(line);
  }

  void OnUnix(const UnixLine& u) override {
    if (ns_.paths.size() + u.path.size() > std::numeric_limits<uint32_t>::max()) return;
    StoredLine line;
    line.table = static_cast<uint8_t>(kTables.size() - 1);
    line.inet.inode = u.inode;
    line.unixType = u.type;
    line.pathOffset = static_cast<uint32_t>(ns_.paths.size());
    line.pathLength = static_cast<uint32_t>(u.path.size());
    if (ns_.Add(line)) ns_.paths.append(u.path);
  }

 private:
  NsTables& ns_;
};

struct NsKey {
  std::string root;
  dev_t dev;
  ino_t ino;
  bool operator==(const NsKey& o) const { return dev == o.dev && ino == o.ino && root == o.root; }
};

struct NsKeyHash {
  size_t operator()(const NsKey& k) const {
    size_t h = std::hash<std::string>()(k.root);
    h ^= std::hash<uint64_t>()(static_cast<uint64_t>(k.dev)) + 0x9e3779b97f4a7c15ULL + (h << 6);
    h ^= std::hash<uint64_t>()(static_cast<uint64_t>(k.ino)) + 0x9e3779b97f4a7c15ULL + (h << 6);
    return h;
  }
};

// The entries of the process's sockets, in table and line order.
std::vector<SocketEntry> EntriesOf(const NsTables& ns, const SocketFds& fds) {
  std::vector<std::pair<uint32_t, const std::vector<uint32_t>*>> hits;
  for (const auto& [inode, held] : fds.byInode) {
    auto it = ns.byInode.find(inode);
    if (it != ns.byInode.end()) hits.emplace_back(it->second, &held);
  }
  std::sort(hits.begin(), hits.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SocketEntry> out;
  out.reserve(hits.size());
  for (const auto& [index, held] : hits) {
    const StoredLine& line = ns.lines[index];
    const TableDef& def = kTables[line.table];
    if (def.isUnix) {
      AppendUnixEntries(*held, line.unixType,
                        std::string_view(ns.paths).substr(line.pathOffset, line.pathLength), out);
    } else {
      out.push_back(InetEntry(held->front(), def, line.inet));
    }
  }
  RemoveRepeats(out);
  return out;
}

}  // namespace

struct SocketScanner::Impl {
  TableReader reader;
  std::unordered_map<NsKey, NsTables, NsKeyHash> namespaces;
};

SocketScanner::SocketScanner() : SocketScanner(DefaultTableReader()) {}

SocketScanner::SocketScanner(TableReader reader) : impl_(std::make_unique<Impl>()) {
  impl_->reader = reader ? std::move(reader) : DefaultTableReader();
}

SocketScanner::~SocketScanner() = default;

Result<std::vector<SocketEntry>> SocketScanner::List(int32_t pid) {
  if (pid <= 0) return {{}, Error("list sockets: invalid pid " + std::to_string(pid))};
  const std::string root = ProcRoot();
  SocketFds fds = ReadSocketFds(root, pid);
  if (fds.empty()) return {};
  const std::string netDir = NetDir(root, pid);
  const std::string nsPath = JoinPath(root, std::to_string(pid), "ns", "net");
  auto& namespaces = impl_->namespaces;

  // Every cached namespace is held open, so a key that matches one names that namespace.
  struct stat st;
  auto it = namespaces.end();
  if (::stat(nsPath.c_str(), &st) == 0) it = namespaces.find(NsKey{root, st.st_dev, st.st_ino});
  if (it == namespaces.end()) {
    if (namespaces.size() >= kMaxHeldNamespaces) {
      return ListFromTables(impl_->reader, netDir, fds);
    }
    NsHandle held(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (held.fd() < 0 || ::fstat(held.fd(), &st) != 0) {
      return ListFromTables(impl_->reader, netDir, fds);
    }
    // The key of the namespace now held, which the process may have entered since the stat.
    NsKey key{root, st.st_dev, st.st_ino};
    it = namespaces.find(key);
    if (it == namespaces.end()) {
      NsTables ns;
      StoreSink sink(ns);
      ns.failure = ReadTables(impl_->reader, netDir, sink);
      // A member that ended while its tables were read says nothing about the namespace: let
      // the next member read them.
      if (ns.failure.Is(ErrorKind::kNotExist)) return {{}, ns.failure.At(netDir)};
      if (ns.failure) {
        ns.lines = {};
        ns.byInode = {};
        ns.paths = {};
      }
      ns.held = std::move(held);
      it = namespaces.emplace(std::move(key), std::move(ns)).first;
    }
  }
  const NsTables& ns = it->second;
  if (ns.failure) return {{}, ns.failure.At(netDir)};
  return {EntriesOf(ns, fds), Error()};
}

}  // namespace hostagent::procinfo
