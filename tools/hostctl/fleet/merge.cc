#include "tools/hostctl/fleet/merge.h"

#include <algorithm>
#include <map>

namespace hostagent::hostctl::fleet {
namespace {

bool Live(const AgentInfo& a) {
  return a.state != kStateLost;
}

// Whether `a` is to be shown rather than `b` for the same id.
bool Better(const AgentInfo& a, const AgentInfo& b) {
  if (Live(a) != Live(b)) return Live(a);
  return a.connectedAt > b.connectedAt;
}

// A hub's id holds its host name after the random part of the run.
std::string HubText(const HubInfo& h) {
  if (h.id.find(h.name) != std::string::npos) return h.id;
  return h.name + " (" + h.id + ")";
}

}  // namespace

MergedAgents MergeAgents(const std::vector<HubAgents>& hubs) {
  struct Claim {
    size_t hub = 0;
    size_t index = 0;
  };
  // Every claim of each id, in the order first seen; agents without an id are each their own.
  std::vector<std::vector<Claim>> groups;
  std::map<std::string, size_t> byID;
  for (size_t h = 0; h < hubs.size(); h++) {
    for (size_t i = 0; i < hubs[h].agents.size(); i++) {
      const std::string& id = hubs[h].agents[i].id;
      auto found = id.empty() ? byID.end() : byID.find(id);
      if (found == byID.end()) {
        if (!id.empty()) byID[id] = groups.size();
        groups.push_back({Claim{h, i}});
      } else {
        groups[found->second].push_back(Claim{h, i});
      }
    }
  }
  MergedAgents out;
  for (const auto& claims : groups) {
    Claim best = claims[0];
    for (const Claim& c : claims) {
      if (Better(hubs[c.hub].agents[c.index], hubs[best.hub].agents[best.index])) best = c;
    }
    std::vector<size_t> liveHubs;
    for (const Claim& c : claims) {
      if (Live(hubs[c.hub].agents[c.index]) &&
          std::find(liveHubs.begin(), liveHubs.end(), c.hub) == liveHubs.end()) {
        liveHubs.push_back(c.hub);
      }
    }
    std::string line;
    if (liveHubs.size() > 1) {
      line = "agent " + hubs[best.hub].agents[best.index].id + " is held by hubs ";
      for (size_t k = 0; k < liveHubs.size(); k++) {
        if (k > 0) line += k + 1 == liveHubs.size() ? " and " : ", ";
        line += HubText(hubs[liveHubs[k]].hub);
      }
      out.conflicts.push_back(line);
    }
    // The chosen hub's claims stay, all of them (that hub shows its own conflicts); the other
    // hubs' are left out.
    for (const Claim& c : claims) {
      if (c.hub != best.hub) continue;
      AgentInfo shown = hubs[c.hub].agents[c.index];
      if (!line.empty()) shown.conflict = true;
      out.agents.push_back(std::move(shown));
      out.from.emplace_back(c.hub, c.index);
    }
  }
  return out;
}

}  // namespace hostagent::hostctl::fleet
