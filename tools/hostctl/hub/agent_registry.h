// Who the hub holds, by name rather than by connection: the links that hold each agent id
// (several may claim one unverified id), the connections from each host that have not answered
// yet and those waiting their turn, and the rows of the agents lost. Links are named by their
// serials; the connections themselves are the hub's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/hostctl/hub/limits.h"
#include "tools/hostctl/hub/lost_rows.h"

namespace hostagent::hostctl {

class AgentRegistry {
 public:
  explicit AgentRegistry(const HubLimits& limits) : limits_(limits) {}

  // Whether one more connection from `host` may wait to prove itself (--max-unproven).
  bool StrangerFits(const std::string& host) const;
  void StrangerCame(const std::string& host) { unproven_[host]++; }
  // A connection from `host` has answered, or has gone before.
  void StrangerLeft(const std::string& host);

  // Whether one more connection from `host` may wait its turn (--max-queued).
  bool QueueFits(const std::string& host) const;
  // The link `serial` from `host` waits its turn, after those queued before it. `live` tells
  // the serials of queued links still open.
  void Enqueue(const std::string& host, uint64_t serial, const std::function<bool(uint64_t)>& live);
  // Takes the link from `host` that has waited longest and is still `live` (none: 0).
  uint64_t TakeQueued(const std::string& host, const std::function<bool(uint64_t)>& live);
  // A queued link from `host` has gone before its turn (its serial is passed over later).
  void QueuedLeft(const std::string& host);
  // Links waiting their turn, every host together.
  size_t queued() const { return queuedTotal_; }

  // Holds the link `serial` under `id`; the links that held it before.
  std::vector<uint64_t> Hold(const std::string& id, uint64_t serial);
  // Lets the link `serial` go from `id`; whether other links still hold it.
  bool Release(const std::string& id, uint64_t serial);
  // The links that hold `id` (none: empty).
  const std::vector<uint64_t>& Holders(const std::string& id) const;
  // Agents held, every link counted.
  size_t held() const { return held_; }

  LostRows& lost() { return lost_; }
  const LostRows& lost() const { return lost_; }

 private:
  const HubLimits& limits_;
  std::unordered_map<std::string, std::vector<uint64_t>> byID_;  // held agents by id
  // Links waiting their turn from one host, oldest first; `count` of them still open (the
  // serials of those gone are passed over when reached).
  struct Queue {
    std::deque<uint64_t> serials;
    size_t count = 0;
  };

  std::unordered_map<std::string, size_t> unproven_;  // connections yet to answer, by host
  std::unordered_map<std::string, Queue> queued_;     // connections waiting their turn, by host
  size_t queuedTotal_ = 0;
  LostRows lost_;  // in the order they were lost
  size_t held_ = 0;
};

}  // namespace hostagent::hostctl
