/*
 * Keeps counts and lists keyed by host or agent id. Enqueue adds a link to its host's queue, and
 * TakeQueued or QueuedLeft later takes it out of the count, each lowering the host's count and
 * queuedTotal_ together. Hold and Release pair up the same way around held_ and the serials under
 * an id.
 */
#include "tools/hostctl/hub/agent_registry.h"

#include <algorithm>

namespace hostagent::hostctl {

bool AgentRegistry::StrangerFits(const std::string& host) const {
  auto counted = unproven_.find(host);
  return counted == unproven_.end() || counted->second < limits_.maxUnprovenPerAddress;
}

void AgentRegistry::StrangerLeft(const std::string& host) {
  auto u = unproven_.find(host);
  // An entry goes when its count reaches zero, so the map doesn't grow with every host ever seen.
  if (u != unproven_.end() && --u->second == 0) unproven_.erase(u);
}

bool AgentRegistry::QueueFits(const std::string& host) const {
  auto q = queued_.find(host);
  return (q == queued_.end() ? 0 : q->second.count) < limits_.maxQueuedPerAddress;
}

void AgentRegistry::Enqueue(const std::string& host, uint64_t serial,
                            const std::function<bool(uint64_t)>& live) {
  Queue& q = queued_[host];
  // Serials of links gone are dropped before they outnumber the open ones.
  if (q.serials.size() > 2 * q.count + 64) {
    // With 3 links open, the sweep waits until more than 70 serials are stored.
    q.serials.erase(
        std::remove_if(q.serials.begin(), q.serials.end(), [&](uint64_t s) { return !live(s); }),
        q.serials.end());
  }
  q.serials.push_back(serial);
  q.count++;
  queuedTotal_++;
}

uint64_t AgentRegistry::TakeQueued(const std::string& host,
                                   const std::function<bool(uint64_t)>& live) {
  auto it = queued_.find(host);
  if (it == queued_.end()) return 0;
  Queue& q = it->second;
  uint64_t taken = 0;
  while (taken == 0 && !q.serials.empty()) {
    const uint64_t s = q.serials.front();
    q.serials.pop_front();
    if (live(s)) taken = s;
  }
  // Dead serials popped above don't lower the counts here: QueuedLeft did that when their links
  // went.
  if (taken != 0) {
    q.count--;
    queuedTotal_--;
  }
  if (q.count == 0) queued_.erase(it);
  return taken;
}

void AgentRegistry::QueuedLeft(const std::string& host) {
  auto it = queued_.find(host);
  if (it == queued_.end()) return;
  queuedTotal_--;
  if (--it->second.count == 0) queued_.erase(it);
}

std::vector<uint64_t> AgentRegistry::Hold(const std::string& id, uint64_t serial) {
  held_++;
  std::vector<uint64_t>& ids = byID_[id];
  // Copied before the push, so the newcomer is not among the links returned.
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
  // Static, so the reference returned for an unknown id stays valid.
  static const std::vector<uint64_t> kNone;
  auto it = byID_.find(id);
  return it == byID_.end() ? kNone : it->second;
}

}  // namespace hostagent::hostctl
