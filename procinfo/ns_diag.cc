#include "procinfo/ns_diag.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "procinfo/table_view.h"

namespace hostagent::procinfo {
namespace {

// The parts in the order a process's sockets are looked for, the cheaper first: the listening
// hash, the UDP hash (each walk of it costs its slots whatever it holds; IPv4 first as the
// likelier), Unix-domain sockets (a lookup by inode is cheaper still), and last the walk of the
// established-connection hash.
constexpr std::array<DiagPart, 5> kPartOrder = {
    DiagPart::kTcpListen, DiagPart::kUdp4, DiagPart::kUnix, DiagPart::kUdp6, DiagPart::kTcpOther};

constexpr size_t kUnixTable = static_cast<size_t>(TableKind::kUnix);

// Keeps the sockets of one reply as lines of the text tables, in the reply's order.
class PartSink : public DiagSink {
 public:
  PartSink(NsSockets& ns, DiagPart part, const std::vector<uint64_t>* keep = nullptr)
      : ns_(ns), part_(part), keep_(keep) {}

  void OnInet(const DiagInet& s) override {
    if (!Kept(s.inode)) {
      ++place_;
      return;
    }
    StoredLine line;
    const bool tcp = part_ == DiagPart::kTcpListen || part_ == DiagPart::kTcpOther;
    const bool v6 = s.family == AF_INET6;
    const TableKind kind =
        tcp ? (v6 ? TableKind::kTcp6 : TableKind::kTcp) : (v6 ? TableKind::kUdp6 : TableKind::kUdp);
    line.table = static_cast<uint8_t>(kind);
    line.order = LineOrder(line.table, part_ == DiagPart::kTcpOther ? 1 : 0, place_++);
    line.inet.inode = s.inode;
    line.inet.local = s.local;
    line.inet.remote = s.remote;
    line.inet.status = tcp ? TcpStateName(s.state) : std::string_view("NONE");
    ns_.Append(line);
  }

  void OnUnix(const DiagUnix& s) override {
    if (!Kept(s.inode)) {
      ++place_;
      return;
    }
    StoredLine line;
    if (!UnixTableType(s.type, line.unixType)) return;
    line.table = static_cast<uint8_t>(kUnixTable);
    line.order = LineOrder(kUnixTable, 0, place_++);
    line.inet.inode = s.inode;
    ns_.Append(line, UnixTablePath(s.hasName, s.name));
  }

 private:
  bool Kept(uint64_t inode) const {
    return keep_ == nullptr || std::binary_search(keep_->begin(), keep_->end(), inode);
  }

  NsSockets& ns_;
  DiagPart part_;
  const std::vector<uint64_t>* keep_;
  uint64_t place_ = 0;
};

// Takes nothing: the probe's reply has no socket to keep.
class NoSink : public DiagSink {
 public:
  void OnInet(const DiagInet&) override {}
  void OnUnix(const DiagUnix&) override {}
};

}  // namespace

// One call of List: the process's inodes still looked for, where the others were found, and
// the channel while one is open.
class NsDiag::Pass {
 public:
  Pass(NsDiag& self, NsSockets& ns, const Opener& open, const SocketFds& fds,
       const std::vector<uint64_t>* keep)
      : self_(self), ns_(ns), open_(open), keep_(keep) {
    wanted_.reserve(fds.byInode.size());
    for (const auto& entry : fds.byInode) wanted_.push_back(entry.first);
    std::sort(wanted_.begin(), wanted_.end());
    found_.assign(wanted_.size(), 0);
    left_ = wanted_.size();
  }

  Listing Run(const SocketFds& fds) {
    // What the parts read for earlier processes hold.
    if (ns_.size() > 0) {
      for (size_t i = 0; i < wanted_.size(); ++i) {
        size_t line = ns_.Find(wanted_[i]);
        if (line != NsSockets::kNone) Take(i, false, line);
      }
    }
    for (DiagPart part : kPartOrder) {
      if (left_ == 0) break;
      const size_t bit = static_cast<size_t>(part);
      if (self_.read_.test(bit)) continue;
      if (part == DiagPart::kUnix) {
        bool answered = false;
        if (!LookUpUnix(answered)) return std::move(failed_);
        if (answered) continue;
      }
      const size_t from = ns_.size();
      if (!ReadPart(part)) return std::move(failed_);
      self_.read_.set(bit);
      for (size_t i = from; i < ns_.size() && left_ > 0; ++i) {
        size_t at = WantedIndex(ns_.line(i).inet.inode);
        if (at != NsSockets::kNone && !found_[at]) Take(at, false, i);
      }
    }
    std::vector<LineHit> hits;
    hits.reserve(hits_.size());
    for (const auto& [loose, index] : hits_) {
      const NsSockets& from = loose ? loose_ : ns_;
      const StoredLine& line = from.line(index);
      hits.push_back(LineHit{&line, from.Path(line)});
    }
    Listing out;
    out.ok = true;
    out.entries = EntriesFromHits(std::move(hits), fds);
    return out;
  }

 private:
  size_t WantedIndex(uint64_t inode) const {
    auto it = std::lower_bound(wanted_.begin(), wanted_.end(), inode);
    if (it == wanted_.end() || *it != inode) return NsSockets::kNone;
    return static_cast<size_t>(it - wanted_.begin());
  }

  void Take(size_t at, bool loose, size_t line) {
    found_[at] = 1;
    --left_;
    hits_.emplace_back(loose, line);
  }

  bool Fail(const DiagOutcome& o, bool broken) {
    failed_.ok = false;
    failed_.broken = broken;
    failed_.why = o.progress.why;
    if (o.progress.error != 0) failed_.why += ": " + ErrnoText(o.progress.error);
    return false;
  }

  bool EnsureChannel() {
    if (channel_ == nullptr && open_) channel_ = open_();
    if (channel_ != nullptr) return true;
    failed_.ok = false;
    failed_.broken = false;
    failed_.why = "no sock_diag channel into the namespace";
    return false;
  }

  // Reads a part whole into ns_. A dump that the kernel flags as changed while it ran is read
  // once more; a second such dump counts as broken.
  bool ReadPart(DiagPart part) {
    if (!EnsureChannel()) return false;
    for (int attempt = 0;; ++attempt) {
      const size_t from = ns_.size();
      PartSink sink(ns_, part, keep_);
      DiagOutcome o = RunDiagQuery(*channel_, part, 0, ++self_.seq_, buffer_, sink);
      if (o.end == DiagEnd::kDone && !o.progress.interrupted) return true;
      ns_.Truncate(from);
      if (o.end == DiagEnd::kDone) {
        if (attempt == 0) continue;
        o.progress.why = "dump interrupted twice";
      }
      return Fail(o, o.end != DiagEnd::kRefused);
    }
  }

  // Looks the process's remaining sockets up as Unix-domain sockets by inode, when few are
  // left. answered: the lookups told which of them are Unix-domain sockets, and at most one
  // was. False when the namespace is to be read as text.
  bool LookUpUnix(bool& answered) {
    answered = false;
    std::vector<uint32_t> asked;
    for (size_t i = 0; i < wanted_.size(); ++i) {
      // Inode numbers of sockets are 32-bit; a larger one names no socket to ask for.
      if (!found_[i] && wanted_[i] <= std::numeric_limits<uint32_t>::max()) {
        asked.push_back(static_cast<uint32_t>(wanted_[i]));
      }
    }
    const size_t most = static_cast<size_t>(std::min(kUnixLookups, self_.lookupsLeft_));
    if (asked.empty() || asked.size() > most) return true;
    if (!EnsureChannel()) return false;
    size_t unixFound = 0;
    for (uint32_t inode : asked) {
      --self_.lookupsLeft_;
      PartSink sink(loose_, DiagPart::kUnix);
      DiagOutcome o =
          RunDiagQuery(*channel_, DiagPart::kUnixInode, inode, ++self_.seq_, buffer_, sink);
      if (o.end == DiagEnd::kRefused) {
        // Lookups by inode are not answered here: the dump will tell.
        self_.lookupsLeft_ = 0;
        loose_.Clear();
        return true;
      }
      if (o.end == DiagEnd::kDone) {
        ++unixFound;
        self_.unixAnswers_ = true;
      } else if (o.end != DiagEnd::kNotFound) {
        return Fail(o, true);
      }
    }
    // Two or more: their order is the tables', which only the dump gives.
    if (unixFound > 1) {
      loose_.Clear();
      return true;
    }
    // None, while no lookup here ever found a socket: the kernel answers a lookup the same way
    // when it knows no Unix-domain socket at all. A dump of no socket tells which.
    if (unixFound == 0 && !self_.unixAnswers_) {
      NoSink none;
      DiagOutcome o = RunDiagQuery(*channel_, DiagPart::kUnixProbe, 0, ++self_.seq_, buffer_, none);
      if (o.end != DiagEnd::kDone) return Fail(o, o.end != DiagEnd::kRefused);
      self_.unixAnswers_ = true;
    }
    answered = true;
    // A socket that the table would not show (loose_ empty) gives no entry, as its line would
    // give none.
    if (loose_.size() == 1) {
      size_t at = WantedIndex(loose_.line(0).inet.inode);
      if (at != NsSockets::kNone) Take(at, true, 0);
    }
    return true;
  }

  NsDiag& self_;
  NsSockets& ns_;
  const Opener& open_;
  const std::vector<uint64_t>* keep_;
  std::vector<uint64_t> wanted_;  // the process's inodes, ascending
  std::vector<char> found_;       // per wanted_ entry: its line is in hits_
  size_t left_ = 0;
  std::vector<std::pair<bool, size_t>> hits_;  // (in loose_, line index)
  NsSockets loose_;  // the Unix-domain socket found by a lookup, which no part holds
  std::unique_ptr<DiagChannel> channel_;
  std::vector<uint8_t> buffer_;
  Listing failed_;
};

NsDiag::Listing NsDiag::List(const SocketFds& fds, NsSockets& ns, const Opener& open,
                             const std::vector<uint64_t>* keep) {
  Pass pass(*this, ns, open, fds, keep);
  return pass.Run(fds);
}

}  // namespace hostagent::procinfo
