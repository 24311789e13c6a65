#include "procinfo/host_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/logger/logger.h"
#include "procinfo/process.h"
#include "procinfo/root.h"
#include "procinfo/socket_fds.h"
#include "procinfo/socket_list.h"
#include "procinfo/table_view.h"
#include "utils/fd/unique_fd.h"

namespace hostagent::procinfo {
namespace {

// The kernel's numbers of the Unix-domain states that sock_diag reports.
constexpr uint8_t kUnixEstablished = 1;
constexpr uint8_t kUnixListen = 10;

// The parts of one namespace's sockets over sock_diag: every TCP socket (those without an
// inode too), both UDP families and the Unix-domain sockets.
constexpr DiagPart kWholeParts[] = {DiagPart::kTcpAll, DiagPart::kUdp4, DiagPart::kUdp6,
                                    DiagPart::kUnix};

// The name of a Unix-domain socket from the bytes of its address after the family, as the
// tables write it but whole: a file name without its terminating NUL; an abstract name as "@"
// and the name, any NUL in it as "@".
std::string UnixName(bool hasName, std::string_view name) {
  if (!hasName || name.empty()) return {};
  if (name[0] != '\0') {
    if (name.back() == '\0') name.remove_suffix(1);
    return std::string(name);
  }
  std::string out = "@";
  for (size_t i = 1; i < name.size(); ++i) out += name[i] == '\0' ? '@' : name[i];
  return out;
}

// Takes the sockets of one namespace, from its text tables or its sock_diag replies, into
// out.sockets. Each socket with an inode is taken once, on its first line: the kernel lists it
// once, so a later line of the same inode can only have been forged through a Unix-domain name.
class NamespaceSink : public TableSink, public DiagSink {
 public:
  NamespaceSink(std::deque<HostSocket>& out, uint64_t netns) : out_(out), netns_(netns) {}

  // TableSink
  bool Wants(uint64_t inode) override { return inode == 0 || !seen_.contains(inode); }

  void OnInet(const TableDef& def, const InetFields& f) override {
    InetLine line;
    if (!DecodeInetLine(f, def, line) || !Take(line.inode)) return;
    HostSocket s = Socket(def.kind, line.inode);
    s.type = def.type;
    s.local = line.local;
    s.remote = line.remote;
    s.state = def.IsTcp() ? line.status : UdpState(line.remote);
    out_.push_back(std::move(s));
  }

  void OnUnix(const UnixLine& u) override {
    if (u.inode == 0 || !Take(u.inode)) return;
    HostSocket s = Socket(TableKind::kUnix, u.inode);
    s.type = u.type;
    s.path = std::string(u.name);
    s.state = u.state;
    out_.push_back(std::move(s));
  }

  // DiagSink
  void OnInet(const DiagInet& d) override {
    const bool v6 = d.family == AF_INET6;
    TableKind kind;
    if (part_ == DiagPart::kTcpAll) {
      kind = v6 ? TableKind::kTcp6 : TableKind::kTcp;
    } else {
      kind = v6 ? TableKind::kUdp6 : TableKind::kUdp;
    }
    if (!Take(d.inode)) return;
    HostSocket s = Socket(kind, d.inode);
    s.type = kTables[static_cast<size_t>(kind)].type;
    s.local = d.local;
    s.remote = d.remote;
    s.state = part_ == DiagPart::kTcpAll ? TcpStateName(d.state) : UdpState(d.remote);
    out_.push_back(std::move(s));
  }

  void OnUnix(const DiagUnix& d) override {
    if (d.inode == 0 || !Take(d.inode)) return;
    HostSocket s = Socket(TableKind::kUnix, d.inode);
    s.type = d.type;
    s.path = UnixName(d.hasName, d.name);
    s.state = d.state == kUnixListen        ? std::string_view("LISTEN")
              : d.state == kUnixEstablished ? std::string_view("ESTABLISHED")
                                            : std::string_view("NONE");
    out_.push_back(std::move(s));
  }

  void Part(DiagPart part) { part_ = part; }
  size_t Size() const { return out_.size(); }
  // Forgets what was taken from `from` on.
  void Drop(size_t from) {
    for (size_t i = from; i < out_.size(); ++i) seen_.erase(out_[i].inode);
    out_.resize(from);
  }

 private:
  static std::string_view UdpState(const RawAddr& remote) {
    return remote.port != 0 ? std::string_view("ESTABLISHED") : std::string_view("NONE");
  }

  HostSocket Socket(TableKind kind, uint64_t inode) const {
    HostSocket s;
    s.netns = netns_;
    s.kind = kind;
    s.inode = inode;
    return s;
  }

  bool Take(uint64_t inode) { return inode == 0 || seen_.insert(inode).second; }

  std::deque<HostSocket>& out_;
  uint64_t netns_;
  DiagPart part_ = DiagPart::kTcpAll;
  std::unordered_set<uint64_t> seen_;
};

struct NsId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NsId& o) const { return dev == o.dev && ino == o.ino; }
};

struct NsIdHash {
  size_t operator()(const NsId& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9e3779b97f4a7c15ULL ^
                                 static_cast<uint64_t>(k.dev));
  }
};

// A namespace and the processes seen in it, ascending.
struct Namespace {
  NsId id;
  std::vector<int32_t> members;
};

// What reading one namespace through one of its processes came to.
enum class Read { kDone, kGone, kFailed };

class Lister {
 public:
  Lister(std::string root, TableReader reader, std::shared_ptr<DiagSource> diag)
      : root_(std::move(root)), reader_(std::move(reader)), diag_(std::move(diag)) {}

  // Reads the namespace through its first process that still is in it.
  // The sockets are appended to `read`, a namespace that could not be read to `skipped`.
  void ReadNamespace(const Namespace& ns, std::deque<HostSocket>& read,
                     std::vector<std::string>& skipped) {
    std::string why;
    for (int32_t pid : ns.members) {
      Read r = ReadThrough(ns.id, pid, read, why);
      if (r == Read::kDone) return;
      if (r == Read::kFailed) break;
    }
    if (!why.empty()) skipped.push_back(std::move(why));
  }

 private:
  Read ReadThrough(const NsId& id, int32_t pid, std::deque<HostSocket>& out, std::string& why) {
    const std::string nsPath = JoinPath(root_, std::to_string(pid), "ns", "net");
    // Held open while it is read, so that the namespace, and the number that names it, stay.
    fd::UniqueFd held(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || st.st_dev != id.dev ||
        st.st_ino != id.ino) {
      return Read::kGone;
    }
    NamespaceSink sink(out, static_cast<uint64_t>(id.ino));
    const size_t from = out.size();
    if (diag_ != nullptr) {
      std::unique_ptr<DiagChannel> channel = diag_->Open(root_, held.get());
      if (channel != nullptr) {
        std::string broken;
        if (ReadDiag(*channel, sink, broken)) return Read::kDone;
        sink.Drop(from);
        // A refusal is how a kernel without sock_diag answers every time; only a reply out of
        // place is worth a line.
        if (!broken.empty()) {
          logger::Print("sockets of " + nsPath + " are read from the text tables: sock_diag " +
                        broken);
        }
      }
    }
    const std::string netDir = NetDir(root_, pid);
    TableFailure failure = ReadTables(reader_, netDir, sink);
    if (!failure) return Read::kDone;
    sink.Drop(from);
    why = failure.At(netDir).message();
    // A process that ended while its tables were read says nothing about the namespace.
    return failure.Is(ErrorKind::kNotExist) ? Read::kGone : Read::kFailed;
  }

  // Every part over the channel; false with `broken` set to what was out of place, or empty
  // when the kernel refused.
  bool ReadDiag(DiagChannel& channel, NamespaceSink& sink, std::string& broken) {
    for (DiagPart part : kWholeParts) {
      sink.Part(part);
      for (int attempt = 0;; ++attempt) {
        const size_t from = sink.Size();
        DiagOutcome o = RunDiagQuery(channel, part, 0, ++seq_, buffer_, sink);
        if (o.end == DiagEnd::kDone && !o.progress.interrupted) break;
        sink.Drop(from);
        // A dump that the kernel flags as changed while it ran is read once more.
        if (o.end == DiagEnd::kDone && attempt == 0) continue;
        if (o.end == DiagEnd::kDone) {
          broken = "dump interrupted twice";
        } else if (o.end != DiagEnd::kRefused) {
          broken = o.progress.why;
          if (o.progress.error != 0) broken += ": " + ErrnoText(o.progress.error);
        }
        return false;
      }
    }
    return true;
  }

  std::string root_;
  TableReader reader_;
  std::shared_ptr<DiagSource> diag_;
  std::vector<uint8_t> buffer_;
  uint32_t seq_ = 0;
};

uint16_t Port(const HostSocket& s) {
  return s.kind == TableKind::kUnix ? 0 : s.local.port;
}

}  // namespace

std::string RealAddrText(const RawAddr& a) {
  if (a.len == 16) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(kMapped, kMapped + 12, a.bytes.begin())) {
      RawAddr v4;
      v4.len = 4;
      std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
      return "::ffff:" + AddrText(v4);
    }
  }
  return AddrText(a);
}

Result<HostSockets> ListHostSockets(TableReader reader, std::shared_ptr<DiagSource> diag) {
  const std::string root = ProcRoot();
  Result<std::vector<int32_t>> pids = ProcessIds();
  if (!pids.ok()) return {{}, pids.err};

  // Who holds which socket, and who is in which namespace: one pass over the processes.
  std::unordered_map<uint64_t, std::vector<SocketHolder>> holders;
  std::unordered_map<NsId, size_t, NsIdHash> byId;
  std::vector<Namespace> spaces;
  for (int32_t pid : pids.value) {
    SocketFds fds = ReadSocketFds(root, pid);
    for (const auto& [inode, list] : fds.byInode) {
      holders[inode].push_back({pid, *std::min_element(list.begin(), list.end())});
    }
    struct stat st;
    const std::string nsPath = JoinPath(root, std::to_string(pid), "ns", "net");
    if (::stat(nsPath.c_str(), &st) != 0) continue;
    const NsId id{st.st_dev, st.st_ino};
    auto [it, added] = byId.try_emplace(id, spaces.size());
    if (added) spaces.push_back(Namespace{id, {}});
    spaces[it->second].members.push_back(pid);
  }

  Result<HostSockets> r;
  Lister lister(root, reader ? std::move(reader) : DefaultTableReader(), std::move(diag));
  // Collected in a deque, which grows without moving what it holds, then moved once, in order.
  std::deque<HostSocket> out;
  for (const Namespace& ns : spaces) lister.ReadNamespace(ns, out, r.value.skipped);

  for (HostSocket& s : out) {
    if (s.inode == 0) continue;
    auto it = holders.find(s.inode);
    if (it != holders.end()) s.holders = it->second;
  }
  // Sorted through a list of places, ties in the order read: cheaper than moving the sockets
  // themselves about while sorting.
  std::vector<uint32_t> order(out.size());
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&out](uint32_t i, uint32_t j) {
    const HostSocket& a = out[i];
    const HostSocket& b = out[j];
    if (a.netns != b.netns) return a.netns < b.netns;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (Port(a) != Port(b)) return Port(a) < Port(b);
    if (a.inode != b.inode) return a.inode < b.inode;
    return i < j;
  });
  std::vector<HostSocket>& sorted = r.value.sockets;
  sorted.reserve(out.size());
  for (uint32_t i : order) sorted.push_back(std::move(out[i]));
  return r;
}

Result<HostSockets> ListHostSockets() {
  return ListHostSockets(DefaultTableReader(), KernelDiagSource());
}

}  // namespace hostagent::procinfo
