/*
 * Answers a socket listing request in one pass from params to records. The request's filter is
 * decoded and compiled into a Filter of bit sets and sorted PIDs, the host's sockets are listed,
 * and those that pass are copied into the response. Holder names are looked up through a cache
 * that lives for one call, so a process holding many sockets is read once. Bad params and a failed
 * listing end the call early with an error.
 */
#include "cli/client/handler/process/socket_list.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/client/handler/process/select.h"
#include "pkg/logger/logger.h"
#include "pkg/protocol/records.h"
#include "procinfo/host_sockets.h"
#include "procinfo/process.h"

namespace hostagent::handler {
namespace {

using procinfo::HostSocket;
using procinfo::TableKind;

rpc::HandlerResult Fail(int64_t code, std::string message) {
  return rpc::HandlerResult::Fail(rpc::RPCError{code, std::move(message), std::nullopt});
}

// The filter made ready to test a socket in constant time per member (and per holder).
class Filter {
 public:
  // Turns each list into a form that is quick to test, with a flag for an empty list, which means
  // no restriction. A state or protocol word becomes the bit at its table position: the word at
  // position 2 sets the mask value 4. Expects words that are in the tables and ports up to 65535.
  explicit Filter(const protocol::SocketFilter& f) : listening_(f.Listening) {
    for (uint32_t port : f.Ports) ports_.set(port);
    anyPort_ = f.Ports.empty();
    for (const std::string& word : f.States) {
      auto at = std::find(protocol::kSocketStates.begin(), protocol::kSocketStates.end(), word);
      states_ |= 1u << (at - protocol::kSocketStates.begin());
    }
    anyState_ = f.States.empty();
    for (const std::string& word : f.Protos) {
      auto at = std::find(protocol::kSocketProtos.begin(), protocol::kSocketProtos.end(), word);
      protos_ |= 1u << (at - protocol::kSocketProtos.begin());
    }
    anyProto_ = f.Protos.empty();
    pids_ = f.PIDs;
    // Passes uses a binary search, which needs ascending order; unique also removes only
    // neighbouring duplicates, so the sort comes first.
    std::sort(pids_.begin(), pids_.end());
    pids_.erase(std::unique(pids_.begin(), pids_.end()), pids_.end());
  }

  // True when every socket passes.
  bool All() const { return anyPort_ && anyState_ && anyProto_ && pids_.empty() && !listening_; }

  bool Passes(const HostSocket& s) const {
    const bool isUnix = s.kind == TableKind::kUnix;
    if (!anyPort_) {
      // Either end may match: a filter on port 443 passes a socket with local port 50000 and
      // remote port 443. A Unix socket has no port and fails any port filter.
      if (isUnix || !(ports_.test(s.local.port) || ports_.test(s.remote.port))) return false;
    }
    if (!anyState_) {
      auto at = std::find(protocol::kSocketStates.begin(), protocol::kSocketStates.end(), s.state);
      // A state missing from the table has no bit, so it can't pass once states are restricted.
      // The end check must come before the shift.
      if (at == protocol::kSocketStates.end() ||
          (states_ & (1u << (at - protocol::kSocketStates.begin()))) == 0) {
        return false;
      }
    }
    // The table kind serves directly as the bit number, so the order of kSocketProtos must follow
    // the values of TableKind.
    if (!anyProto_ && (protos_ & (1u << static_cast<unsigned>(s.kind))) == 0) return false;
    if (listening_) {
      const bool udp = s.kind == TableKind::kUdp || s.kind == TableKind::kUdp6;
      // UDP has no LISTEN state; a UDP socket without a remote port counts as listening instead.
      if (!(s.state == "LISTEN" || (udp && s.remote.port == 0))) return false;
    }
    if (!pids_.empty()) {
      bool held = false;
      for (const procinfo::SocketHolder& h : s.holders) {
        // One matching holder is enough. A socket without known holders fails any PID filter.
        if (std::binary_search(pids_.begin(), pids_.end(), h.pid)) {
          held = true;
          break;
        }
      }
      if (!held) return false;
    }
    return true;
  }

 private:
  std::bitset<65536> ports_;
  bool anyPort_ = true;
  uint32_t states_ = 0;
  bool anyState_ = true;
  uint32_t protos_ = 0;
  bool anyProto_ = true;
  std::vector<int32_t> pids_;  // ascending
  bool listening_ = false;
};

std::string TypeWord(uint32_t type) {
  // These are Linux's SOCK_STREAM, SOCK_DGRAM and SOCK_SEQPACKET; another type is reported as
  // empty text.
  switch (type) {
    case 1:
      return "stream";
    case 2:
      return "dgram";
    case 5:
      return "seqpacket";
    default:
      return "";
  }
}

// The names of holders, each process's read once per call, as a scan names it.
class Names {
 public:
  const std::string& Of(int32_t pid) {
    // The first request for a PID inserts an empty name and fills it in below; later ones return
    // the stored text, even if it stayed empty. References into an unordered_map survive later
    // insertions, so the returned one stays valid while this object lives.
    auto [it, added] = names_.try_emplace(pid);
    if (!added) return it->second;
    procinfo::Process p(pid);
    Result<std::string> name = p.Name();
    if (name.ok() && !name.value.empty()) {
      it->second = std::move(name.value);
    } else {
      // The process may have exited or be unreadable, so a failed read counts as empty text and
      // the name may end up empty.
      Result<std::string> exe = p.Exe();
      Result<std::string> cmdline = p.Cmdline();
      it->second = FallbackName(exe.ok() ? exe.value : std::string(),
                                cmdline.ok() ? cmdline.value : std::string());
    }
    return it->second;
  }

 private:
  std::unordered_map<int32_t, std::string> names_;
};

protocol::Addr AddrOf(const HostSocket& s, const procinfo::RawAddr& a) {
  // A Unix socket is identified by its path, which the caller copies separately, so both of its
  // addresses stay empty.
  if (s.kind == TableKind::kUnix) return {};
  return protocol::Addr{procinfo::RealAddrText(a), a.port};
}

}  // namespace

rpc::HandlerResult HandleSocketList(const Context& /*ctx*/,
                                    const std::shared_ptr<rpc::RPCConn>& /*conn*/,
                                    const rpc::RPCRequest& req) {
  // Absent params are no filter: every socket.
  Result<protocol::SocketFilter> decoded;
  if (req.params.has_value()) {
    Result<rpc::ParamsView> params = rpc::ParamsOf(req);
    if (!params.ok()) return Fail(rpc::kInvalidParams, params.err.message());
    decoded = protocol::DecodeSocketFilter(*params.value.value, params.value.source);
  }
  if (!decoded.ok()) return Fail(rpc::kInvalidParams, decoded.err.message());
  const Filter filter(decoded.value);

  Result<procinfo::HostSockets> listed = procinfo::ListHostSockets();
  if (!listed.ok()) {
    return Fail(rpc::kInternalError, "failed to list sockets: " + listed.err.message());
  }
  // A skipped namespace is only logged: the answer still goes out with the sockets of the others.
  for (const std::string& why : listed.value.skipped) {
    logger::Print("socket.list left out a namespace: " + why);
  }

  Names names;
  protocol::SocketListResponse resp;
  // Counted first, so that the records are allocated once.
  resp.Sockets.reserve(filter.All()
                           ? listed.value.sockets.size()
                           : static_cast<size_t>(std::count_if(
                                 listed.value.sockets.begin(), listed.value.sockets.end(),
                                 [&filter](const HostSocket& s) { return filter.Passes(s); })));
  for (const HostSocket& s : listed.value.sockets) {
    if (!filter.Passes(s)) continue;
    protocol::SocketInfo info;
    info.Netns = s.netns;
    // Relies on the same order of kSocketProtos and TableKind as the protocol filter.
    info.Proto = std::string(protocol::kSocketProtos[static_cast<size_t>(s.kind)]);
    info.Type = TypeWord(s.type);
    info.Local = AddrOf(s, s.local);
    info.Remote = AddrOf(s, s.remote);
    info.Path = s.path;
    info.State = std::string(s.state);
    info.Inode = s.inode;
    info.Holders.reserve(s.holders.size());
    for (const procinfo::SocketHolder& h : s.holders) {
      info.Holders.push_back(protocol::SocketHolderInfo{h.pid, names.Of(h.pid), h.fd});
    }
    resp.Sockets.push_back(std::move(info));
  }
  return rpc::HandlerResult::Ok(json::Encodable::Once(std::move(resp)));
}

}  // namespace hostagent::handler
