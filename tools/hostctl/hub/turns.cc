// Connections from one address beyond those allowed to be yet unanswered wait their turn: a
// gateway may hide thousands of agents behind one address. A waiting connection is read from
// no further than to see it close; its hello begins when one from its address answers or goes.
#include "tools/hostctl/hub/hub.h"

namespace hostagent::hostctl {

void Hub::queueAgent(AgentConn& a) {
  a.queued = true;
  registry_.Enqueue(a.host, a.serial, [this](uint64_t s) { return waitsItsTurn(s); });
  logLimited("queued " + a.host,
             "connection from " + a.address +
                 " waits its turn: " + std::to_string(limits_.maxUnprovenPerAddress) +
                 " connections from that address have not answered yet (--max-unproven)");
}

bool Hub::waitsItsTurn(uint64_t serial) const {
  auto it = agents_.find(serial);
  return it != agents_.end() && it->second->queued;
}

void Hub::answered(AgentConn& a) {
  if (a.answered) return;
  a.answered = true;
  turnFreed(a.host);
}

void Hub::turnFreed(const std::string& host) {
  registry_.StrangerLeft(host);
  turnsDue_.push_back(host);
}

void Hub::giveTurns() {
  if (turnsDue_.empty()) return;
  std::vector<std::string> hosts;
  hosts.swap(turnsDue_);
  auto live = [this](uint64_t s) { return waitsItsTurn(s); };
  for (const std::string& host : hosts) {
    while (registry_.StrangerFits(host)) {
      const uint64_t serial = registry_.TakeQueued(host, live);
      if (serial == 0) break;
      AgentConn& a = *agents_.at(serial);
      a.queued = false;
      a.acceptedAt = Clock::now();
      a.lastHeard = a.acceptedAt;
      registry_.StrangerCame(host);
      if (Error e = startAgentTLS(a)) {
        closeAgent(serial, e.message());
        continue;
      }
      beginHello(a);
    }
  }
}

Error Hub::startAgentTLS(AgentConn& a) {
  if (tls_ == nullptr) return Error();
  auto t = tls::AsyncServerConn::Start(a.fd, *tls_);
  if (!t.ok()) return t.err;
  a.tls = std::move(t.value);
  a.handshaking = true;
  return Error();
}

void Hub::beginHello(AgentConn& a) {
  if (a.handshaking) {
    agentHandshake(a);
    return;
  }
  agentPoll(a);
  askWho(a);
}

}  // namespace hostagent::hostctl
