#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "pkg/logger/logger.h"
#include "procinfo/net_table.h"
#include "procinfo/ns_diag.h"
#include "procinfo/ns_sockets.h"
#include "procinfo/root.h"
#include "procinfo/sock_diag.h"
#include "procinfo/socket_fds.h"
#include "procinfo/socket_list.h"
#include "procinfo/socket_scanner.h"
#include "utils/fd/unique_fd.h"

namespace hostagent::procinfo {
namespace {

// At most this many namespaces are held open by one scanner; the processes of any further
// namespace read their own tables. It leaves most of the usual limit of 1024 descriptors free.
constexpr size_t kMaxHeldNamespaces = 256;

// What a scan knows of one network namespace.
struct NsTables {
  // An open descriptor on the namespace: while it is open the namespace lives on, and the inode
  // number that names it cannot be handed to another one. So it keeps the namespace, and its
  // key, for the scanner's lifetime.
  fd::UniqueFd held;
  bool diag = false;  // read over sock_diag; otherwise from the text tables, read whole
  NsDiag reader;
  TableFailure failure;  // of the text tables
  NsSockets sockets;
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

// The entries of the process's sockets from the text tables' lines.
std::vector<SocketEntry> TextEntries(NsSockets& ns, const SocketFds& fds) {
  std::vector<LineHit> hits;
  for (const auto& entry : fds.byInode) {
    size_t index = ns.Find(entry.first);
    if (index == NsSockets::kNone) continue;
    const StoredLine& line = ns.line(index);
    hits.push_back(LineHit{&line, ns.Path(line)});
  }
  return EntriesFromHits(std::move(hits), fds);
}

}  // namespace

struct SocketScanner::Impl {
  TableReader reader;
  std::shared_ptr<DiagSource> diag;
  std::unordered_map<NsKey, NsTables, NsKeyHash> namespaces;

  // Set by ListOnly: the processes that may be listed, ascending; the inodes of their sockets,
  // ascending, once known; and the descriptors read to learn them, until their process is
  // listed.
  std::optional<std::vector<int32_t>> only;
  std::optional<std::vector<uint64_t>> keep;
  std::unordered_map<int32_t, SocketFds> readAhead;

  bool ListsOnlyOthers(int32_t pid) const {
    return only && !std::binary_search(only->begin(), only->end(), pid);
  }

  // The descriptors of pid, read now unless they were read ahead.
  SocketFds FdsOf(const std::string& root, int32_t pid) {
    auto it = readAhead.find(pid);
    if (it == readAhead.end()) return ReadSocketFds(root, pid);
    SocketFds fds = std::move(it->second);
    readAhead.erase(it);
    return fds;
  }

  // The inodes that the processes of `only` hold, pid's among them.
  const std::vector<uint64_t>* Keep(const std::string& root, int32_t pid, const SocketFds& fds) {
    if (!only) return nullptr;
    if (!keep) {
      std::vector<uint64_t> inodes;
      for (const auto& entry : fds.byInode) inodes.push_back(entry.first);
      for (int32_t other : *only) {
        if (other == pid) continue;
        SocketFds theirs = ReadSocketFds(root, other);
        for (const auto& entry : theirs.byInode) inodes.push_back(entry.first);
        readAhead.emplace(other, std::move(theirs));
      }
      std::sort(inodes.begin(), inodes.end());
      inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
      keep = std::move(inodes);
    }
    return &*keep;
  }
};

SocketScanner::SocketScanner() : SocketScanner(DefaultTableReader()) {}

SocketScanner::SocketScanner(TableReader reader)
    : SocketScanner(std::move(reader), KernelDiagSource()) {}

SocketScanner::SocketScanner(TableReader reader, std::shared_ptr<DiagSource> diag)
    : impl_(std::make_unique<Impl>()) {
  impl_->reader = reader ? std::move(reader) : DefaultTableReader();
  impl_->diag = std::move(diag);
}

SocketScanner::~SocketScanner() = default;

void SocketScanner::ListOnly(std::vector<int32_t> pids) {
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  impl_->only = std::move(pids);
  impl_->keep.reset();
  impl_->readAhead.clear();
}

Result<std::vector<SocketEntry>> SocketScanner::List(int32_t pid) {
  if (pid <= 0) return {{}, Error("list sockets: invalid pid " + std::to_string(pid))};
  const std::string root = ProcRoot();
  SocketFds fds = impl_->FdsOf(root, pid);
  if (fds.empty()) return {};
  const std::string netDir = NetDir(root, pid);
  if (impl_->ListsOnlyOthers(pid)) return ListFromTables(impl_->reader, netDir, fds);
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
    fd::UniqueFd held(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!held.valid() || ::fstat(held.get(), &st) != 0) {
      return ListFromTables(impl_->reader, netDir, fds);
    }
    // The key of the namespace now held, which the process may have entered since the stat.
    NsKey key{root, st.st_dev, st.st_ino};
    it = namespaces.find(key);
    if (it == namespaces.end()) {
      NsTables ns;
      ns.held = std::move(held);
      ns.diag = impl_->diag != nullptr;
      if (!ns.diag) {
        ns.failure = ns.sockets.ReadText(impl_->reader, netDir);
        // A member that ended while its tables were read says nothing about the namespace:
        // let the next member read them.
        if (ns.failure.Is(ErrorKind::kNotExist)) return {{}, ns.failure.At(netDir)};
      }
      it = namespaces.emplace(std::move(key), std::move(ns)).first;
    }
  }
  NsTables& ns = it->second;
  if (ns.diag) {
    DiagSource& source = *impl_->diag;
    const int nsFd = ns.held.get();
    NsDiag::Opener open = [&source, &root, nsFd] { return source.Open(root, nsFd); };
    NsDiag::Listing listed = ns.reader.List(fds, ns.sockets, open, impl_->Keep(root, pid, fds));
    if (listed.ok) return {std::move(listed.entries), Error()};
    // From now on the namespace is read from its text tables, as one that sock_diag never
    // served. Only a reply out of place is worth a line: a refusal is how a kernel without
    // sock_diag, or a namespace the agent may not enter, answers every time.
    if (listed.broken) {
      logger::Print("sockets of " + nsPath + " are read from the text tables: sock_diag " +
                    listed.why);
    }
    ns.diag = false;
    ns.failure = ns.sockets.ReadText(impl_->reader, netDir);
    if (ns.failure.Is(ErrorKind::kNotExist)) {
      TableFailure failure = std::move(ns.failure);
      namespaces.erase(it);
      return {{}, failure.At(netDir)};
    }
  }
  if (ns.failure) return {{}, ns.failure.At(netDir)};
  return {TextEntries(ns.sockets, fds), Error()};
}

}  // namespace hostagent::procinfo
