// The hubs heard announcing themselves lately, bounded in number and in age, so that a flood of
// forged announcements costs a fixed amount of memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "tools/hostctl/fleet/protocol.h"

namespace hostagent::hostctl::fleet {

class RecentHubs {
 public:
  using Clock = std::chrono::steady_clock;
  RecentHubs(std::chrono::milliseconds keep, size_t maxHubs) : keep_(keep), max_(maxHubs) {}

  // Notes an announcement; a hub heard before at the same address under another id (a hub
  // restarted there) is forgotten. False when it was not kept: the table is full of hubs heard
  // within `keep` (the oldest of them is not pushed out, so a flood cannot hide the real hubs).
  bool Heard(const HubInfo& h, Clock::time_point now);
  bool Knows(const std::string& id) const { return hubs_.count(id) != 0; }
  // The hubs heard within `keep` of `now`, by id; the older ones are forgotten.
  std::vector<HubInfo> Recent(Clock::time_point now);

 private:
  struct Entry {
    HubInfo hub;
    Clock::time_point heard;
  };
  void Expire(Clock::time_point now);

  std::chrono::milliseconds keep_;
  size_t max_;
  std::map<std::string, Entry> hubs_;
};

}  // namespace hostagent::hostctl::fleet
