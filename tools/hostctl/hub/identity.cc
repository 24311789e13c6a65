// Who a connection is: its host name (a label), its id (a verified certificate subject, the
// machine id it reports, or its address), its liveness, and the duplicates of an id.
#include <algorithm>
#include <charconv>

#include "pkg/protocol/decode_results.h"
#include "pkg/text/terminal.h"
#include "tools/hostctl/hub/hub.h"

namespace hostagent::hostctl {
namespace {

// Longest host name taken as it is (the longest a DNS name can be).
constexpr size_t kMaxHostName = 253;
// What is kept of a name that is not taken as it is.
constexpr size_t kShownOfBadName = 64;

bool PlainText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string Failure(const rpc::RPCResponse& resp) {
  if (resp.error) return "error " + std::to_string(resp.error->code) + ": " + resp.error->message;
  if (!resp.result) return "no result";
  return "";
}

}  // namespace

void Hub::hostNameAnswer(AgentConn& a, const rpc::RPCResponse& resp) {
  std::string why = Failure(resp);
  std::string name;
  int64_t cpus = -1;
  if (why.empty()) {
    auto members = protocol::DecodeObjectMembers(*resp.result);
    if (!members.ok()) {
      why = members.err.message();
    } else {
      for (const auto& [key, value] : members.value) {
        if (key == "hostname") name = value;
        if (key == "cpus") std::from_chars(value.data(), value.data() + value.size(), cpus);
      }
    }
  }
  if (!why.empty()) {
    closeAgent(a.serial, "no answer to \"system.os_info\": " + why);
    return;
  }
  if (name.size() > kMaxHostName || !PlainText(name)) {
    std::string shown = text::Sanitize(name.substr(0, kShownOfBadName));
    logLine("agent from " + a.address + " gave a host name of " + std::to_string(name.size()) +
            " bytes with control characters or over " + std::to_string(kMaxHostName) +
            " bytes; it is shown as \"" + shown + "\"");
    name = shown;
  }
  a.info.name = std::move(name);
  a.info.cpus = cpus;
  a.gotHostName = true;
  if (a.gotIdentity) admit(a);
}

void Hub::identityAnswer(AgentConn& a, const rpc::RPCResponse& resp) {
  // An agent that predates "system.identity" answers "method not found": it is then known by
  // its address, as one without a machine id is.
  if (Failure(resp).empty()) {
    auto id = protocol::DecodeIdentity(*resp.result);
    if (id.ok()) {
      a.machineID = id.value.machineID;
    } else {
      logLine("agent from " + a.address + ": its \"system.identity\" answer is not usable (" +
              id.err.message() + "); it is known by its address");
    }
  }
  a.gotIdentity = true;
  if (a.gotHostName) admit(a);
}

void Hub::admit(AgentConn& a) {
  std::string subject;
  if (a.tls && tls_ != nullptr && tls_->requiresClientCertificate()) subject = a.tls->PeerSubject();
  AgentInfo& info = a.info;
  info.serial = a.serial;
  info.address = a.address;
  if (!subject.empty()) {
    info.id = subject;
    info.verified = true;
  } else if (!a.machineID.empty()) {
    info.id = a.machineID;
  } else {
    info.id = a.host;
  }
  info.connectedAt = now();
  info.lastSeen = info.connectedAt;
  info.state = std::string(kStateUp);
  if (info.name.empty()) info.name = info.id;
  a.held = true;
  answered(a);

  // The same host seen again: its lost record gives way to the live link.
  a.knownID = registry_.lost().Forget(info.id);
  std::vector<uint64_t> older = registry_.Hold(info.id, a.serial);
  if (info.verified) {
    // A certificate proves the id: a newer link of the same agent replaces the older one (which
    // leaves no lost record behind, as the id is still held).
    for (uint64_t s : older) {
      auto o = agents_.find(s);
      if (o == agents_.end() || !o->second->info.verified) continue;
      closeAgent(s, "replaced by a new connection of the same agent from " + a.address);
    }
  }
  const std::vector<uint64_t>& ids = registry_.Holders(info.id);
  logLine("agent " + info.name + " connected from " + a.address + " (id " + info.id +
          (info.verified ? ", verified" : ", unverified") + "; " +
          std::to_string(registry_.held()) + " held)");
  if (ids.size() > 1) {
    // Nothing proves either claim: both stay, marked, so a stranger cannot push a host out.
    logLine("agent " + info.id + ": " + std::to_string(ids.size()) +
            " connections claim this unverified id; all are kept and marked as a conflict");
    markConflicts(info.id);
  }
  publish(WatchEvent{info.connectedAt, "connected", info.id, info.name, a.address, {}, {}, {}});
}

void Hub::lostRow(const AgentConn& a) {
  const bool brief = !a.info.verified && !a.knownID &&
                     a.info.lastSeen - a.info.connectedAt < limits_.briefLink.count();
  const LostBounds bounds{limits_.maxLost, limits_.maxLostBrief, limits_.maxLostPerAddress};
  const LostRows::Trimmed t = registry_.lost().Add(a.info, brief, bounds);
  if (t.count() == 0) return;
  std::string why;
  auto part = [&](size_t n, const std::string& text) {
    if (n == 0) return;
    why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + text;
  };
  part(t.perAddress, "past " + std::to_string(bounds.briefPerAddress) + " brief rows from " +
                         a.host + " (--max-lost-per-addr)");
  part(t.brief, "past " + std::to_string(bounds.brief) + " brief rows (--max-lost-brief)");
  part(t.total, "past " + std::to_string(bounds.total) + " rows (--max-lost)");
  logLimited("lost-trim", "lost agents: the oldest forgotten: " + why + "; " +
                              std::to_string(registry_.lost().size()) + " listed, " +
                              std::to_string(registry_.lost().brief()) + " brief");
}

void Hub::markConflicts(const std::string& id) {
  const std::vector<uint64_t>& holders = registry_.Holders(id);
  const bool conflict = holders.size() > 1;
  for (uint64_t s : holders) {
    auto a = agents_.find(s);
    if (a != agents_.end()) a->second->info.conflict = conflict;
  }
}

std::string Hub::stateOf(const AgentConn& a, Clock::time_point t) const {
  return std::string(t - a.lastHeard > limits_.staleAfter ? kStateStale : kStateUp);
}

std::vector<AgentInfo> Hub::knownAgents() {
  const auto t = Clock::now();
  std::vector<AgentInfo> out;
  out.reserve(registry_.held() + registry_.lost().size());
  for (auto& [serial, a] : agents_) {
    if (!a->held) continue;
    out.push_back(a->info);
    out.back().state = stateOf(*a, t);
  }
  registry_.lost().AppendTo(out);
  return out;
}

void Hub::publish(WatchEvent e) {
  controls_.Publish(e);
}

}  // namespace hostagent::hostctl
