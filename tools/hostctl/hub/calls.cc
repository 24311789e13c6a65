// The hub's side of the calls fanned out (fan_outs.h): a control client's call started and
// ended, the agents asked, and each answer sent on to its client.
#include <algorithm>

#include "pkg/json/encodable.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/hub/hub.h"
#include "tools/hostctl/link/session.h"

namespace hostagent::hostctl {
namespace {

// The longest wait for answers one call may ask for.
constexpr int64_t kMaxCallTimeoutMs = 3600 * 1000;

}  // namespace

// Answers a bad request or selection with an error and ends there; otherwise registers the
// fan-out, tells the client who was picked, then asks the agents. The phase is set before each
// error is sent, because a send may end the connection and leave `c` dangling.
void Hub::startCall(ControlConn& c, const rpc::RPCRequest& req) {
  auto decoded = DecodeCallRequest(req.params.value_or("null"));
  if (!decoded.ok()) {
    c.phase = ControlConn::Phase::kClosing;
    controls_.Send(c, rpc::MakeErrorResponse(req.id, rpc::kInvalidParams, decoded.err.message()));
    return;
  }
  CallRequest& r = decoded.value;
  auto picked = SelectAgents(knownAgents(), Selection{r.agents, r.allNamed, r.all});
  if (!picked.ok()) {
    c.phase = ControlConn::Phase::kClosing;
    controls_.Send(c, rpc::MakeErrorResponse(req.id, kUnknownAgent, picked.err.message()));
    return;
  }
  // A longer timeout is cut, not refused: 7200000 ms becomes 3600000.
  const uint64_t serial = calls_.New(
      FanOut::Sink::kControl, c.serial, r.method, std::move(r.params), std::move(picked.value),
      std::chrono::milliseconds(std::min(r.timeoutMs, kMaxCallTimeoutMs)));
  FanOut& f = *calls_.Find(serial);
  f.requestID = req.id;
  c.call = serial;

  // Who was picked, first: the client lays out its table before any answer comes.
  const uint64_t client = c.serial;
  controls_.Send(c, rpc::MakeNotification("picked", json::Encodable::Of(AgentList{f.picked})));
  // Looked up by the saved serial, since `c` may be gone after the send.
  if (controls_.Find(client) == nullptr) return;
  calls_.Send(serial);
}

// No value means the link is already gone. An id may come back even though the write ended the
// link; closeAgent has then already delivered the failure for a kCall tag.
std::optional<int64_t> Hub::askAgent(uint64_t agent, CallTag tag, const std::string& method,
                                     const std::optional<std::string>& params) {
  auto it = agents_.find(agent);
  if (it == agents_.end()) return std::nullopt;
  return callAgent(*it->second, tag, method, params);
}

// A link already closed needs nothing, as closeAgent took all its calls.
void Hub::forgetAgentCall(uint64_t agent, int64_t id) {
  auto it = agents_.find(agent);
  if (it != agents_.end()) forgetCall(*it->second, id);
}

void Hub::answered(uint64_t call, FanOut& f, Answer a) {
  if (f.sink == FanOut::Sink::kFleet) {
    const bool last = f.remaining == 0;
    fleetAnswer(f, a);
    // fleetAnswer may have erased the fan-out, so `f` is not used again and the call is found anew
    // by its serial.
    if (last && calls_.Find(call) != nullptr) endFleetCall(*calls_.Find(call));
    return;
  }
  if (f.sink != FanOut::Sink::kControl) {
    web_.Deliver(call, f, a);
    return;
  }
  ControlConn* c = controls_.Find(f.client);
  if (c == nullptr) {
    calls_.Erase(call);
    return;
  }
  const uint64_t client = f.client;
  // Read before the send, which may end the client's connection and its call with it.
  const bool last = f.remaining == 0;
  controls_.Send(*c, rpc::MakeNotification("answer", json::Encodable::Of(std::move(a))));
  if (last && controls_.Find(client) != nullptr) endCall(*calls_.Find(call));
}

// Sends the summary as the result of the client's original request. Erasing the fan-out destroys
// `f`, so the serial, request id and summary are copied first.
void Hub::endCall(FanOut& f) {
  const uint64_t serial = f.serial;
  if (ControlConn* c = controls_.Find(f.client)) {
    ControlConn& client = *c;
    client.phase = ControlConn::Phase::kClosing;
    // Cleared before the erase, so the connection never names a fan-out that no longer exists.
    client.call = 0;
    const rpc::RequestID id = f.requestID;
    const CallSummary summary = f.summary;
    calls_.Erase(serial);
    controls_.Send(client, rpc::MakeResult(id, json::Encodable::Of(summary)));
    return;
  }
  calls_.Erase(serial);
}

}  // namespace hostagent::hostctl
