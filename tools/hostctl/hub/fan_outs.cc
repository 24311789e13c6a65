/*
 * Keeps the fan-outs in progress in one map keyed by serial, from registration to the last answer.
 * New only records a call; Send then asks the agents one by one, and lost links and expired
 * deadlines end in Deliver, which settles one agent's slot, updates the summary and hands the
 * answer to the host. The host may erase the fan-out during that hand-off, so code that goes on
 * after Deliver or askAgent looks the serial up again instead of trusting an earlier reference.
 */
#include "tools/hostctl/hub/fan_outs.h"

#include "pkg/timeutil/duration.h"
#include "tools/hostctl/link/session.h"

namespace hostagent::hostctl {

uint64_t FanOuts::New(FanOut::Sink sink, uint64_t client, std::string method,
                      std::optional<std::string> params, std::vector<AgentInfo> picked,
                      std::chrono::milliseconds timeout) {
  const uint64_t serial = loop_.newSerial();
  FanOut& f = calls_[serial];
  f.serial = serial;
  f.sink = sink;
  f.client = client;
  f.method = std::move(method);
  f.params = std::move(params);
  f.picked = std::move(picked);
  const size_t n = f.picked.size();
  // Slot i of picked, ids and done belongs to the same agent. An id is held only between the send
  // and that slot's answer.
  f.ids.assign(n, std::nullopt);
  f.done.assign(n, false);
  f.remaining = n;
  f.summary.agents = static_cast<int64_t>(n);
  f.timeout = timeout;
  // The time runs from here, not from Send.
  f.deadline = Clock::now() + f.timeout;
  return serial;
}

void FanOuts::Send(uint64_t serial) {
  auto found = calls_.find(serial);
  if (found == calls_.end()) return;
  FanOut& f = found->second;
  const size_t n = f.picked.size();
  const bool scan = HasLargeReply(f.method);
  for (size_t i = 0; i < n; i++) {
    FanOut& call = calls_.at(serial);
    std::optional<int64_t> id;
    if (call.picked[i].state != kStateLost) {
      CallTag tag{CallTag::Kind::kCall, serial, static_cast<uint32_t>(i), scan};
      id = host_.askAgent(call.picked[i].serial, tag, call.method, call.params);
    }
    if (!id) {
      Answer a;
      a.failure = "the agent's link is lost";
      Deliver(serial, i, std::move(a));
    } else {
      // The send may have ended the agent's link, and with it this call's entry for it.
      auto still = calls_.find(serial);
      if (still == calls_.end()) return;
      if (!still->second.done[i]) still->second.ids[i] = *id;
    }
    if (calls_.count(serial) == 0) return;  // every answer is in, or the client has gone
  }
}

void FanOuts::Deliver(uint64_t call, size_t index, Answer a) {
  auto it = calls_.find(call);
  if (it == calls_.end()) return;
  FanOut& f = it->second;
  // The first answer for a slot wins; a second would be counted again in remaining and in the
  // summary.
  if (index >= f.picked.size() || f.done[index]) return;
  f.done[index] = true;
  f.ids[index].reset();
  f.remaining--;
  if (a.result) {
    f.summary.answered++;
  } else if (a.failure.rfind("no answer", 0) == 0) {
    // Timeouts are told from other failures by their text alone, so this prefix must match the one
    // Expire builds.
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
  // Kept last, because the host may erase the fan-out here and leave `f` and `who` dangling.
  host_.answered(call, f, std::move(a));
}

void FanOuts::Expire(Clock::time_point t) {
  // Serials are gathered first, as delivering a failure can erase entries and break a walk over
  // calls_.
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
      host_.forgetAgentCall(f.picked[i].serial, *f.ids[i]);
    }
    // The last failure ends the call and frees `f`: only the map is asked from here on.
    const size_t n = f.picked.size();
    for (size_t i = 0; i < n; i++) {
      if (calls_.count(serial) == 0) break;
      if (calls_.at(serial).done[i]) continue;
      Answer a;
      a.failure = why;
      Deliver(serial, i, std::move(a));
    }
  }
}

FanOut* FanOuts::Find(uint64_t serial) {
  auto it = calls_.find(serial);
  return it == calls_.end() ? nullptr : &it->second;
}

void FanOuts::Drop(uint64_t serial) {
  auto call = calls_.find(serial);
  if (call == calls_.end()) return;
  FanOut& f = call->second;
  for (size_t i = 0; i < f.picked.size(); i++) {
    if (!f.ids[i]) continue;
    host_.forgetAgentCall(f.picked[i].serial, *f.ids[i]);
  }
  // Erased only after the loop, which reads the ids from this entry; nothing is delivered to the
  // host.
  calls_.erase(call);
}

}  // namespace hostagent::hostctl
