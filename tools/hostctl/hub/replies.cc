// An agent's whole messages: small ones are decoded on the loop at once; a large one (a scan's
// or a socket listing's answer) is decoded by the worker pool while the loop serves everyone
// else, and the link is read no further until it is back, so each agent's messages keep their
// order. The replies in flight are bounded together; one more waits its turn. Notifications
// are held to a budget per agent, and one that nobody watches is checked but not kept.
#include <algorithm>
#include <new>

#include "pkg/json/encodable.h"
#include "tools/hostctl/hub/hub.h"

namespace hostagent::hostctl {
namespace {

// Messages up to this size are decoded on the loop: that takes well under a millisecond.
constexpr size_t kDecodeOnLoop = 64 * 1024;

}  // namespace

bool Hub::agentDrain(AgentConn& a) {
  const uint64_t serial = a.serial;
  while (!a.Paused()) {
    auto next = a.in.Next();
    if (!next.ok()) {
      account(a);
      if (a.scans > 0 && next.err.Is(ErrorKind::kTooLarge)) {
        refuseAnswer(a, "the agent's answer is over the bound for one answer (--max-reply): " +
                            next.err.message() + "; its link is closed");
      } else {
        closeAgent(serial, next.err.message());
      }
      return false;
    }
    if (!next.value) break;
    account(a);
    agentBody(a, std::move(*next.value));
    if (agents_.count(serial) == 0) return false;
    if (a.in.InMessage()) a.messageStart = Clock::now();
  }
  a.in.Trim();
  account(a);
  agentPoll(a);
  return true;
}

void Hub::agentBody(AgentConn& a, std::string body) {
  // Any whole message counts as heard, whatever becomes of it.
  a.lastHeard = Clock::now();
  a.info.lastSeen = now();
  // With no answer awaited, a held agent's message is a notification (or a stray that is
  // dropped): over the budget it goes undecoded.
  const bool charged = a.held && a.calls.empty();
  if (charged && !chargeNotification(a, body.size())) return;
  if (body.size() <= kDecodeOnLoop || !pool_) {
    AgentMessageOptions o;
    o.keepBulk = !(charged && !controls_.HasWatchers());
    o.maxBulk = std::max(limits_.maxReply, limits_.maxInput);
    o.maxRest = limits_.maxInput;
    auto m = DecodeAgentMessage(body, o);
    if (!m.ok()) {
      if (m.err.Is(ErrorKind::kTooLarge)) {
        refuseAnswer(a, "the agent's answer is over the bound for one answer (--max-reply): " +
                            m.err.message() + "; its link is closed");
      } else {
        closeAgent(a.serial, "malformed message: " + m.err.message());
      }
      return;
    }
    agentMessage(a, std::move(m.value), charged);
    return;
  }
  a.charged = charged;
  if (decodingBytes_ > 0 && decodingBytes_ + body.size() > limits_.maxRepliesTotal) {
    a.waiting = std::move(body);
    decodeQueue_.push_back(a.serial);
    logLimited("replies-total", "a large answer waits: " + std::to_string(decodingBytes_) +
                                    " bytes of answers are being decoded (--max-replies-total)");
    account(a);
    agentPoll(a);
    return;
  }
  startDecode(a, std::move(body));
}

void Hub::startDecode(AgentConn& a, std::string body) {
  const uint64_t serial = a.serial;
  const uint64_t seq = ++a.decodeSeq;
  a.decoding = true;
  a.inDecode = body.size();
  decodingBytes_ += body.size();
  AgentMessageOptions o;
  o.keepBulk = !(a.charged && !controls_.HasWatchers());
  o.maxBulk = std::max(limits_.maxReply, limits_.maxInput);
  o.maxRest = limits_.maxInput;
  o.roomAbove = kDecodeOnLoop;
  pool_->Post([this, serial, seq, o, body = std::move(body)]() -> WorkerPool::Completion {
    Result<AgentMessage> m;
    try {
      m = DecodeAgentMessage(body, o);
    } catch (const std::bad_alloc&) {
      m = Result<AgentMessage>{};
      m.err = Error("out of memory while decoding it");
    }
    auto shared = std::make_shared<Result<AgentMessage>>(std::move(m));
    return [this, serial, seq, shared] { decoded(serial, seq, std::move(*shared)); };
  });
  account(a);
  agentPoll(a);
}

void Hub::decoded(uint64_t serial, uint64_t seq, Result<AgentMessage> m) {
  auto it = agents_.find(serial);
  // The link may have ended meanwhile (its bytes were given back then), or this is an older
  // decode's outcome: either way there is nobody to tell.
  if (it == agents_.end() || !it->second->decoding || it->second->decodeSeq != seq) {
    startWaiting();
    return;
  }
  AgentConn& a = *it->second;
  decodingBytes_ -= a.inDecode;
  a.inDecode = 0;
  a.decoding = false;
  account(a);
  if (!m.ok()) {
    if (m.err.Is(ErrorKind::kTooLarge)) {
      refuseAnswer(a, "the agent's answer is over the bound for one answer (--max-reply): " +
                          m.err.message() + "; its link is closed");
    } else {
      closeAgent(serial, "malformed message: " + m.err.message());
    }
  } else {
    agentMessage(a, std::move(m.value), a.charged);
  }
  // The messages read after it, then the socket again.
  if (agents_.count(serial) != 0 && agentDrain(a) && !a.Paused() && a.tls && a.tls->HasBuffered()) {
    agentRead(a);
  }
  startWaiting();
}

void Hub::startWaiting() {
  while (!decodeQueue_.empty()) {
    auto it = agents_.find(decodeQueue_.front());
    if (it == agents_.end() || it->second->waiting.empty()) {
      decodeQueue_.pop_front();
      continue;
    }
    AgentConn& a = *it->second;
    if (decodingBytes_ > 0 && decodingBytes_ + a.waiting.size() > limits_.maxRepliesTotal) return;
    decodeQueue_.pop_front();
    std::string body = std::move(a.waiting);
    a.waiting.clear();
    startDecode(a, std::move(body));
  }
}

void Hub::agentMessage(AgentConn& a, AgentMessage m, bool charged) {
  if (auto* resp = std::get_if<rpc::RPCResponse>(&m.message)) {
    agentResponse(a, std::move(*resp), std::move(m.resultMembers), std::move(m.room));
    return;
  }
  auto& req = std::get<rpc::RPCRequest>(m.message);
  if (!req.notification) {
    sendToAgent(
        a, rpc::MakeErrorResponse(req.id, rpc::kMethodNotFound, "method not found: " + req.method));
    return;
  }
  if (req.method == "system.heartbeat") a.info.lastHeartbeat = a.info.lastSeen;
  if (!a.held) return;  // events are told once the agent is known
  if (!charged && !chargeNotification(a, req.params ? req.params->size() : 0)) return;
  if (controls_.HasWatchers()) {
    publish(WatchEvent{a.info.lastSeen,
                       "notification",
                       a.info.id,
                       a.info.name,
                       a.address,
                       req.method,
                       std::move(req.params),
                       {}});
  }
}

bool Hub::chargeNotification(AgentConn& a, size_t bytes) {
  const auto t = Clock::now();
  const double burst = 2.0 * static_cast<double>(limits_.notifyRate);
  if (a.notifyAt == Clock::time_point{}) {
    a.notifyBytes = burst;
  } else {
    const double secs = std::chrono::duration<double>(t - a.notifyAt).count();
    a.notifyBytes = std::min(burst, a.notifyBytes + secs * static_cast<double>(limits_.notifyRate));
  }
  a.notifyAt = t;
  if (static_cast<double>(bytes) <= a.notifyBytes) {
    a.notifyBytes -= static_cast<double>(bytes);
    return true;
  }
  a.notifyDropped++;
  // Quiet for about the time the budget takes to earn this message back, half a second at most.
  const double wait =
      std::min(0.5, static_cast<double>(bytes) / static_cast<double>(limits_.notifyRate));
  if (!a.quiet) quiet_.push_back(a.serial);
  a.quiet = true;
  a.quietUntil =
      t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  agentPoll(a);
  logLimited("notify-rate " + a.info.id,
             "agent " + a.info.name + " (" + a.address + ") sends notifications over " +
                 std::to_string(limits_.notifyRate) + " bytes a second (--notify-rate): " +
                 std::to_string(a.notifyDropped) + " dropped from this link so far");
  return false;
}

void Hub::wakeQuiet(Clock::time_point t) {
  if (quiet_.empty()) return;
  std::vector<uint64_t> due;
  std::vector<uint64_t> still;
  for (uint64_t serial : quiet_) {
    auto it = agents_.find(serial);
    if (it == agents_.end() || !it->second->quiet) continue;
    (t < it->second->quietUntil ? still : due).push_back(serial);
  }
  quiet_ = std::move(still);
  for (uint64_t serial : due) {
    auto it = agents_.find(serial);
    if (it == agents_.end()) continue;
    AgentConn& a = *it->second;
    a.quiet = false;
    // What was read before it went quiet, then the socket again.
    if (agentDrain(a) && !a.Paused() && a.tls && a.tls->HasBuffered()) agentRead(a);
  }
}

void Hub::refuseAnswer(AgentConn& a, const std::string& why) {
  for (auto& [id, call] : a.calls.TakeAll()) {
    if (call.tag.kind != CallTag::Kind::kCall) continue;
    Answer ans;
    ans.failure = why;
    calls_.Deliver(call.tag.call, call.tag.index, std::move(ans));
  }
  closeAgent(a.serial, why);
}

}  // namespace hostagent::hostctl
