// Who the hub holds, by name rather than by connection: the links that hold each agent id
// (several may claim one unverified id), the connections from each host that are not agents
// yet, and the rows of the agents lost. Links are named by their serials; the connections
// themselves are the hub's.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // A connection from `host` has become an agent, or has gone before.
  void StrangerLeft(const std::string& host);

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
  std::unordered_map<std::string, size_t> unproven_;  // connections not yet agents, by host
  LostRows lost_;                                     // in the order they were lost
  size_t held_ = 0;
};

}  // namespace hostagent::hostctl
