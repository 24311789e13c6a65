// The agents of several hubs as one list. An id held by more than one hub shows once: an agent
// that redialled to another hub is still listed as lost at the old one, and its live link wins;
// of two live links the newest wins, and the agent is marked as a conflict (two hubs claim it).
// Within one hub nothing is merged: that hub lists and marks its own conflicts.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tools/hostctl/control/agents.h"
#include "tools/hostctl/fleet/protocol.h"

namespace hostagent::hostctl::fleet {

struct HubAgents {
  HubInfo hub;
  std::vector<AgentInfo> agents;  // each with its hub set
};

struct MergedAgents {
  std::vector<AgentInfo> agents;  // in the order of the hubs, then of each hub's list
  // Where each of `agents` came from: (index into the hubs, index into that hub's list).
  std::vector<std::pair<size_t, size_t>> from;
  // One line per id claimed by live links at more than one hub: "agent ID is held by hubs
  // k3x9q2mz7a1b-web1 and 8d0w1cbn4e2p-web2" (a hub's name in front of its id when the id
  // does not hold it).
  std::vector<std::string> conflicts;
};

MergedAgents MergeAgents(const std::vector<HubAgents>& hubs);

}  // namespace hostagent::hostctl::fleet
