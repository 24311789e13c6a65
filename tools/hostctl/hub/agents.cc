// The hub's agent connections: TLS handshake, reading framed messages, writing requests,
// awaited replies and the end of a link.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/json/encodable.h"
#include "tools/hostctl/hub/hub.h"
#include "tools/hostctl/link/session.h"

namespace hostagent::hostctl {
namespace {

// Reads per wake-up of one plain connection before the others get their turn.
constexpr int kReadsPerWake = 4;

}  // namespace

void Hub::agentEvents(AgentConn& a, uint32_t events) {
  const uint64_t serial = a.serial;
  if (a.queued) {
    // Only a hang-up or an error is watched for while it waits.
    closeAgent(serial, "it closed the connection while it waited its turn");
    return;
  }
  if (a.handshaking) {
    agentHandshake(a);
    return;
  }
  if (a.Paused()) {
    // Paused: only a write may be under way. The link is disarmed after this event (see
    // agentPoll) and armed again when its message has been decoded.
    a.armed = 0;
    if ((events & EPOLLOUT) != 0) agentFlush(a);
    return;
  }
  const bool readWaitsForWrite = a.tlsWantsWrite;
  if ((events & EPOLLOUT) != 0 || readWaitsForWrite) {
    agentFlush(a);
    if (agents_.count(serial) == 0) return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 || readWaitsForWrite) {
    agentRead(a);
  }
}

void Hub::agentHandshake(AgentConn& a) {
  tls::AsyncServerConn::Step step = a.tls->Handshake();
  if (step.err) {
    const std::string why = step.err.message();
    closeAgent(a.serial, why);
    return;
  }
  if (step.want != tls::Want::kNothing) {
    a.pollingOut = step.want == tls::Want::kWrite;
    agentPoll(a);
    return;
  }
  a.handshaking = false;
  a.pollingOut = false;
  agentPoll(a);
  const uint64_t serial = a.serial;
  askWho(a);
  // Bytes that came with the last handshake flight are already inside the library.
  if (agents_.count(serial) != 0 && a.tls->HasBuffered()) agentRead(a);
}

void Hub::agentPoll(AgentConn& a) {
  uint32_t want = EPOLLIN | EPOLLRDHUP | (a.pollingOut ? EPOLLOUT : 0u);
  if (a.Paused()) {
    // Nothing is read, and a hang-up (reported whatever is asked) must not wake the loop
    // again and again: one event at most, then the link waits to be armed again.
    want = a.pollingOut ? (EPOLLOUT | EPOLLONESHOT) : 0u;
  }
  if (want == a.armed) return;
  if (rewatch(a.fd, Kind::kAgent, a.serial, want == 0 ? EPOLLONESHOT : want)) a.armed = want;
}

void Hub::account(AgentConn& a) {
  const size_t now = a.in.Buffered() + a.waiting.size() + a.inDecode;
  inputTotal_ = inputTotal_ - a.counted + now;
  a.counted = now;
}

void Hub::agentRead(AgentConn& a) {
  const uint64_t serial = a.serial;
  for (int round = 0;; round++) {
    // Level-triggered: what is left in the socket wakes the loop again, but bytes already
    // inside the TLS library would not, so those are read now.
    if (round >= kReadsPerWake && !(a.tls && a.tls->HasBuffered())) return;
    size_t got = 0;
    if (a.tls) {
      tls::Want want = tls::Want::kNothing;
      auto r = a.tls->Read(buf_, sizeof buf_, &want);
      if (!r.ok()) {
        closeAgent(serial, r.err.Is(ErrorKind::kEndOfStream) ? "it closed the connection"
                                                             : r.err.message());
        return;
      }
      if (r.value == 0) {
        a.tlsWantsWrite = want == tls::Want::kWrite;
        if (a.tlsWantsWrite) {
          a.pollingOut = true;
          agentPoll(a);
        }
        return;
      }
      got = r.value;
    } else {
      ssize_t n = recv(a.fd, buf_, sizeof buf_, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        closeAgent(serial, ErrnoText(errno));
        return;
      }
      if (n == 0) {
        closeAgent(serial, "it closed the connection");
        return;
      }
      got = static_cast<size_t>(n);
    }
    if (inputTotal_ + got > limits_.maxInputTotal) {
      closeAgent(serial, "the input of every connection together would pass " +
                             std::to_string(limits_.maxInputTotal) + " bytes (--max-input-total)");
      return;
    }
    if (!a.in.InMessage()) a.messageStart = Clock::now();
    a.in.Feed(std::string_view(buf_, got));
    if (!agentDrain(a)) return;
    if (a.Paused()) return;  // read again once it is decoded, or quiet no more
    if (!a.tls && got < sizeof buf_) return;
  }
}

void Hub::agentResponse(AgentConn& a, rpc::RPCResponse resp,
                        std::vector<json::MemberSpan> resultMembers, std::string room) {
  auto call = a.calls.Take(resp.id);
  if (!call) {
    if (!a.strayLogged) {
      a.strayLogged = true;
      logLine("agent " + (a.held ? a.info.id : a.address) + " (" + a.address +
              ") sent a response that nobody awaits; dropped (logged once per connection)");
    }
    return;
  }
  if (call->tag.scan && --a.scans == 0) a.in.SetMaxBody(limits_.maxInput);
  if (call->tag.kind != CallTag::Kind::kCall) answered(a);
  switch (call->tag.kind) {
    case CallTag::Kind::kHostName:
      hostNameAnswer(a, resp);
      return;
    case CallTag::Kind::kIdentity:
      identityAnswer(a, resp);
      return;
    case CallTag::Kind::kCall:
      break;
  }
  Answer ans;
  ans.rttMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - call->sent).count();
  if (resp.error) {
    ans.error = std::move(resp.error);
  } else if (resp.result) {
    ans.result = std::move(resp.result);
    ans.resultMembers = std::move(resultMembers);
    ans.room = std::move(room);
  } else {
    ans.failure = "the agent's response holds no result";
  }
  calls_.Deliver(call->tag.call, call->tag.index, std::move(ans));
}

void Hub::askWho(AgentConn& a) {
  const uint64_t serial = a.serial;
  callAgent(a, CallTag{CallTag::Kind::kHostName, 0, 0, false}, "system.os_info", std::nullopt);
  if (agents_.count(serial) == 0) return;  // the write failed and ended the link
  a.identityCall =
      callAgent(a, CallTag{CallTag::Kind::kIdentity, 0, 0, false}, "system.identity", std::nullopt);
}

int64_t Hub::callAgent(AgentConn& a, CallTag tag, const std::string& method,
                       const std::optional<std::string>& params) {
  const bool scan = tag.scan;
  const int64_t id = a.calls.Add(tag);
  if (scan && a.scans++ == 0) a.in.SetMaxBody(std::max(limits_.maxReply, limits_.maxInput));
  std::optional<json::Encodable> p;
  if (params) p = json::Encodable::Of(json::RawJSON{*params});
  sendToAgent(a, rpc::MakeRequest(rpc::RequestID::Number(id), method, std::move(p)));
  return id;
}

void Hub::forgetCall(AgentConn& a, int64_t id) {
  auto call = a.calls.Cancel(id);
  if (call && call->tag.scan && --a.scans == 0) a.in.SetMaxBody(limits_.maxInput);
}

void Hub::sendToAgent(AgentConn& a, const rpc::OutgoingMessage& m) {
  auto framed = rpc::FrameMessage(m);
  if (!framed.ok()) {
    logLine("cannot encode \"" + m.method + "\" for " + a.address + ": " + framed.err.message());
    return;
  }
  a.out.Add(framed.value, Clock::now());
  if (!a.handshaking) agentFlush(a);
}

void Hub::agentFlush(AgentConn& a) {
  const uint64_t serial = a.serial;
  a.tlsWantsWrite = false;
  while (!a.out.empty()) {
    const char* p = a.out.data.data() + a.out.pos;
    size_t n = a.out.size();
    size_t took = 0;
    if (a.tls) {
      tls::Want want = tls::Want::kNothing;
      auto r = a.tls->Write(p, n, &want);
      if (!r.ok()) {
        closeAgent(serial, "cannot write to it: " + r.err.message());
        return;
      }
      took = r.value;
    } else {
      ssize_t w = send(a.fd, p, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        closeAgent(serial, "cannot write to it: " + ErrnoText(errno));
        return;
      }
      took = static_cast<size_t>(w);
    }
    if (took == 0) break;
    a.out.Took(took, Clock::now());
  }
  a.pollingOut = !a.out.empty();
  agentPoll(a);
}

void Hub::closeAgent(uint64_t serial, const std::string& reason) {
  auto it = agents_.find(serial);
  if (it == agents_.end()) return;
  std::unique_ptr<AgentConn> a = std::move(it->second);
  agents_.erase(it);
  inputTotal_ -= a->counted;
  // A decode in flight finishes unseen; its bytes are free for others now.
  decodingBytes_ -= a->inDecode;
  if (!a->waiting.empty()) {
    decodeQueue_.erase(std::remove(decodeQueue_.begin(), decodeQueue_.end(), serial),
                       decodeQueue_.end());
  }
  if (a->inDecode > 0) startWaiting();
  if (a->tls) a->tls->Close();
  a->tls.reset();
  close(a->fd);
  if (!a->held) {
    if (a->queued) {
      registry_.QueuedLeft(a->host);
    } else if (!a->answered) {
      turnFreed(a->host);
    }
    logLimited("unproven-closed " + a->host,
               "connection from " + a->address + " closed before it became an agent: " + reason);
  }
  // Every call still awaiting this agent fails now.
  for (auto& [id, call] : a->calls.TakeAll()) {
    if (call.tag.kind != CallTag::Kind::kCall) continue;
    Answer ans;
    ans.failure = "the agent's connection ended before it answered: " + reason;
    calls_.Deliver(call.tag.call, call.tag.index, std::move(ans));
  }
  if (!a->held) return;
  const bool stillHeld = registry_.Release(a->info.id, serial);
  a->info.state = std::string(kStateLost);
  a->info.lastSeen = now();
  if (!stillHeld) {
    lostRow(*a);  // listed as lost until it comes back or its time is up
  } else {
    markConflicts(a->info.id);
  }
  logLine("agent " + a->info.name + " (" + a->address + ") disconnected: " + reason + " (id " +
          a->info.id + "; " + std::to_string(registry_.held()) + " held)");
  publish(WatchEvent{now(), "disconnected", a->info.id, a->info.name, a->address, {}, {}, reason});
}

}  // namespace hostagent::hostctl
