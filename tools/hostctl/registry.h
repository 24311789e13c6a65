// What the serve knows of each agent it holds, and how an operator's --agent/--all picks some.
// Pure functions over a snapshot, so the choice can be tested without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::hostctl {

struct AgentInfo {
  uint64_t id = 0;            // unique within one serve, in the order the agents connected
  std::string name;           // the host name the agent gave; its address when it gave none
  std::string address;        // "ip:port" of its connection
  int64_t connectedAt = 0;    // seconds since the Unix epoch
  int64_t lastHeartbeat = 0;  // seconds since the Unix epoch; 0 before the first one
  int64_t cpus = -1;          // as the agent reported; -1 unknown
};

// The agents a command addresses, in this order: with `all`, every held agent; otherwise, for
// each entry of `wanted` in turn, the agent whose address equals it, or else every agent with
// that name (several agents may run on hosts of the same name). An agent picked twice counts
// once. With neither `wanted` nor `all` the single held agent is picked. Errors (kind
// kNotExist when a wanted entry matches nothing) name the known agents.
Result<std::vector<AgentInfo>> SelectAgents(const std::vector<AgentInfo>& held,
                                            const std::vector<std::string>& wanted, bool all);

// "a (10.0.0.1:5000), b (10.0.0.2:5000)", or "none".
std::string KnownAgentsText(const std::vector<AgentInfo>& held);

// The label of each picked agent in a merged table: its name, or "name (address)" when another
// picked agent has the same name.
std::vector<std::string> HostLabels(const std::vector<AgentInfo>& picked);

}  // namespace hostagent::hostctl
