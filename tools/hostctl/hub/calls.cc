// Calls fanned out to several agents: every request leaves at once, each answer goes back to
// the control client (or the web request) the moment it comes, and the agents that do not
// answer in time get a failure of their own.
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
  const uint64_t serial = newFanOut(
      FanOut::Sink::kControl, c.serial, r.method, std::move(r.params), std::move(picked.value),
      std::chrono::milliseconds(std::min(r.timeoutMs, kMaxCallTimeoutMs)));
  FanOut& f = calls_.at(serial);
  f.requestID = req.id;
  c.call = serial;

  // Who was picked, first: the client lays out its table before any answer comes.
  const uint64_t client = c.serial;
  controls_.Send(c, rpc::MakeNotification("picked", json::Encodable::Of(AgentList{f.picked})));
  if (controls_.Find(client) == nullptr) return;
  sendFanOut(serial);
}

uint64_t Hub::newFanOut(FanOut::Sink sink, uint64_t client, std::string method,
                        std::optional<std::string> params, std::vector<AgentInfo> picked,
                        std::chrono::milliseconds timeout) {
  const uint64_t serial = newSerial();
  FanOut& f = calls_[serial];
  f.serial = serial;
  f.sink = sink;
  f.client = client;
  f.method = std::move(method);
  f.params = std::move(params);
  f.picked = std::move(picked);
  const size_t n = f.picked.size();
  f.ids.assign(n, std::nullopt);
  f.done.assign(n, false);
  f.remaining = n;
  f.summary.agents = static_cast<int64_t>(n);
  f.timeout = timeout;
  f.deadline = Clock::now() + f.timeout;
  return serial;
}

void Hub::sendFanOut(uint64_t serial) {
  auto found = calls_.find(serial);
  if (found == calls_.end()) return;
  FanOut& f = found->second;
  const size_t n = f.picked.size();
  const bool scan = HasLargeReply(f.method);
  for (size_t i = 0; i < n; i++) {
    FanOut& call = calls_.at(serial);
    auto it = agents_.find(call.picked[i].serial);
    if (call.picked[i].state == kStateLost || it == agents_.end()) {
      Answer a;
      a.failure = "the agent's link is lost";
      deliver(serial, i, std::move(a));
    } else {
      CallTag tag{CallTag::Kind::kCall, serial, static_cast<uint32_t>(i), scan};
      const int64_t id = callAgent(*it->second, tag, call.method, call.params);
      // The send may have ended the agent's link, and with it this call's entry for it.
      auto still = calls_.find(serial);
      if (still == calls_.end()) return;
      if (!still->second.done[i]) still->second.ids[i] = id;
    }
    if (calls_.count(serial) == 0) return;  // every answer is in, or the client has gone
  }
}

void Hub::deliver(uint64_t call, size_t index, Answer a) {
  auto it = calls_.find(call);
  if (it == calls_.end()) return;
  FanOut& f = it->second;
  if (index >= f.picked.size() || f.done[index]) return;
  f.done[index] = true;
  f.ids[index].reset();
  f.remaining--;
  if (a.result) {
    f.summary.answered++;
  } else if (a.failure.rfind("no answer", 0) == 0) {
    f.summary.timeouts++;
  } else {
    f.summary.errors++;
  }
  const AgentInfo& who = f.picked[index];
  a.index = static_cast<int64_t>(index);
  a.id = who.id;
  a.verified = who.verified;
  a.agent = who.name;
  a.address = who.address;
  if (f.sink == FanOut::Sink::kFleet) {
    const bool last = f.remaining == 0;
    fleetAnswer(f, a);
    if (last && calls_.count(call) != 0) endFleetCall(calls_.at(call));
    return;
  }
  if (f.sink != FanOut::Sink::kControl) {
    web_.Deliver(call, f, a);
    return;
  }
  ControlConn* c = controls_.Find(f.client);
  if (c == nullptr) {
    calls_.erase(it);
    return;
  }
  const uint64_t client = f.client;
  const bool last = f.remaining == 0;
  controls_.Send(*c, rpc::MakeNotification("answer", json::Encodable::Of(std::move(a))));
  if (last && controls_.Find(client) != nullptr) endCall(calls_.at(call));
}

void Hub::expireCalls(Clock::time_point t) {
  std::vector<uint64_t> due;
  for (auto& [serial, f] : calls_) {
    if (t >= f.deadline) due.push_back(serial);
  }
  for (uint64_t serial : due) {
    auto it = calls_.find(serial);
    if (it == calls_.end()) continue;
    FanOut& f = it->second;
    const std::string why =
        "no answer to \"" + f.method + "\" within " + timeutil::FormatDuration(f.timeout);
    // Forgotten at the agent, so a late answer is dropped and its book stays small.
    for (size_t i = 0; i < f.picked.size(); i++) {
      if (!f.ids[i]) continue;
      auto a = agents_.find(f.picked[i].serial);
      if (a != agents_.end()) forgetCall(*a->second, *f.ids[i]);
    }
    // The last failure ends the call and frees `f`: only the map is asked from here on.
    const size_t n = f.picked.size();
    for (size_t i = 0; i < n; i++) {
      if (calls_.count(serial) == 0) break;
      if (calls_.at(serial).done[i]) continue;
      Answer a;
      a.failure = why;
      deliver(serial, i, std::move(a));
    }
  }
}

FanOut* Hub::findCall(uint64_t serial) {
  auto it = calls_.find(serial);
  return it == calls_.end() ? nullptr : &it->second;
}

void Hub::dropCall(uint64_t serial) {
  auto call = calls_.find(serial);
  if (call == calls_.end()) return;
  FanOut& f = call->second;
  for (size_t i = 0; i < f.picked.size(); i++) {
    if (!f.ids[i]) continue;
    auto a = agents_.find(f.picked[i].serial);
    if (a != agents_.end()) forgetCall(*a->second, *f.ids[i]);
  }
  calls_.erase(call);
}

void Hub::endCall(FanOut& f) {
  const uint64_t serial = f.serial;
  if (ControlConn* c = controls_.Find(f.client)) {
    ControlConn& client = *c;
    client.phase = ControlConn::Phase::kClosing;
    client.call = 0;
    const rpc::RequestID id = f.requestID;
    const CallSummary summary = f.summary;
    calls_.erase(serial);
    controls_.Send(client, rpc::MakeResult(id, json::Encodable::Of(summary)));
    return;
  }
  calls_.erase(serial);
}

}  // namespace hostagent::hostctl
