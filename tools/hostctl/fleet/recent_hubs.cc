/*
 * Keeps one entry per hub id with the time it was last heard; expiry runs when the list is read or
 * a new hub finds the table full.
 */
#include "tools/hostctl/fleet/recent_hubs.h"

namespace hostagent::hostctl::fleet {

void RecentHubs::Expire(Clock::time_point now) {
  for (auto it = hubs_.begin(); it != hubs_.end();) {
    // An entry exactly `keep_` old stays.
    it = now - it->second.heard > keep_ ? hubs_.erase(it) : std::next(it);
  }
}

bool RecentHubs::Heard(const HubInfo& h, Clock::time_point now) {
  // A hub restarted at the same address has a new id: the old one is gone, not late.
  if (!h.address.empty()) {
    for (auto old = hubs_.begin(); old != hubs_.end();) {
      old = old->first != h.id && old->second.hub.address == h.address ? hubs_.erase(old)
                                                                       : std::next(old);
    }
  }
  auto it = hubs_.find(h.id);
  // A known id is refreshed even in a full table; only a new one needs room, so stale entries are
  // cleared before it is refused.
  if (it == hubs_.end() && hubs_.size() >= max_) {
    Expire(now);
    if (hubs_.size() >= max_) return false;
  }
  hubs_[h.id] = Entry{h, now};
  return true;
}

std::vector<HubInfo> RecentHubs::Recent(Clock::time_point now) {
  Expire(now);
  std::vector<HubInfo> out;
  out.reserve(hubs_.size());
  for (const auto& [id, e] : hubs_) out.push_back(e.hub);
  return out;
}

}  // namespace hostagent::hostctl::fleet
