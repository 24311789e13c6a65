#include "tools/hostctl/hub/agent_registry.h"

#include <algorithm>

namespace hostagent::hostctl {

bool AgentRegistry::StrangerFits(const std::string& host) const {
  auto counted = unproven_.find(host);
  return counted == unproven_.end() || counted->second < limits_.maxUnprovenPerAddress;
}

void AgentRegistry::StrangerLeft(const std::string& host) {
  auto u = unproven_.find(host);
  if (u != unproven_.end() && --u->second == 0) unproven_.erase(u);
}

std::vector<uint64_t> AgentRegistry::Hold(const std::string& id, uint64_t serial) {
  held_++;
  std::vector<uint64_t>& ids = byID_[id];
  std::vector<uint64_t> older = ids;
  ids.push_back(serial);
  return older;
}

bool AgentRegistry::Release(const std::string& id, uint64_t serial) {
  held_--;
  auto it = byID_.find(id);
  if (it == byID_.end()) return false;
  auto& ids = it->second;
  ids.erase(std::remove(ids.begin(), ids.end(), serial), ids.end());
  if (!ids.empty()) return true;
  byID_.erase(it);
  return false;
}

const std::vector<uint64_t>& AgentRegistry::Holders(const std::string& id) const {
  static const std::vector<uint64_t> kNone;
  auto it = byID_.find(id);
  return it == byID_.end() ? kNone : it->second;
}

}  // namespace hostagent::hostctl
