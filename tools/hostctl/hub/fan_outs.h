// Calls fanned out to several agents: every request leaves at once, each answer goes on to the
// fan-out's client the moment it comes, and the agents that do not answer in time get a failure
// of their own. A fan-out is known by a serial of the loop, and each agent's request by its id
// at that agent: an answer for a fan-out that has ended, or one forgotten at its agent, finds
// nothing. Who the client is (a control client, a web request, a console through NATS) is the
// hub's business (FanOutHost).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/hostctl/hub/conns.h"
#include "tools/hostctl/hub/event_loop.h"

namespace hostagent::hostctl {

// What the fan-outs ask of the hub.
class FanOutHost {
 public:
  // Sends `method` to the agent held under the serial `agent`; the request's id there, or none
  // when the agent's link is gone. The send may end the link (and deliver its failure).
  virtual std::optional<int64_t> askAgent(uint64_t agent, CallTag tag, const std::string& method,
                                          const std::optional<std::string>& params) = 0;
  // Forgets the request `id` at the agent `agent`, if it is still held.
  virtual void forgetAgentCall(uint64_t agent, int64_t id) = 0;
  // One answer, counted and named, for the client of `f`; the last may end the fan-out.
  virtual void answered(uint64_t call, FanOut& f, Answer a) = 0;

 protected:
  ~FanOutHost() = default;
};

class FanOuts {
 public:
  FanOuts(EventLoop& loop, FanOutHost& host) : loop_(loop), host_(host) {}
  FanOuts(const FanOuts&) = delete;
  FanOuts& operator=(const FanOuts&) = delete;

  // A new fan-out of `method` to `picked`, not yet sent; its serial.
  uint64_t New(FanOut::Sink sink, uint64_t client, std::string method,
               std::optional<std::string> params, std::vector<AgentInfo> picked,
               std::chrono::milliseconds timeout);
  // Sends a fan-out's requests; a lost agent's failure is delivered at once, and the last
  // answer may end the fan-out before this returns.
  void Send(uint64_t serial);
  // The answer of the agent at `index`; dropped when the fan-out has ended or has its answer.
  void Deliver(uint64_t call, size_t index, Answer a);
  // Fails the agents that have not answered within their fan-out's time.
  void Expire(Clock::time_point t);
  // The fan-out of `serial`; null once it has ended.
  FanOut* Find(uint64_t serial);
  // Forgets a fan-out whose client has gone: the agents' late replies are dropped.
  void Drop(uint64_t serial);
  // Forgets a fan-out that has ended.
  void Erase(uint64_t serial) { calls_.erase(serial); }
  void Clear() { calls_.clear(); }

 private:
  EventLoop& loop_;
  FanOutHost& host_;
  std::map<uint64_t, FanOut> calls_;
};

}  // namespace hostagent::hostctl
