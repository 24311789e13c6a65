// What the hub knows of each agent, and how an operator's --agent/--all-named/--all picks some.
// Pure functions over a snapshot, so the choice can be tested without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::hostctl {

// An agent's liveness: "up" while it is heard from, "stale" once it has been silent for three
// heartbeats, "lost" once its link is gone (kept for a while with when it was last seen).
inline constexpr std::string_view kStateUp = "up";
inline constexpr std::string_view kStateStale = "stale";
inline constexpr std::string_view kStateLost = "lost";

struct AgentInfo {
  uint64_t serial = 0;  // the hub's handle for one connection, unique within one hub's run
  // Who the agent is: the subject of its verified client certificate, else the machine id it
  // reports (unverified), else its address without the port (unverified).
  std::string id;
  bool verified = false;
  bool conflict = false;      // another held connection claims the same unverified id
  std::string name;           // the host name it gave: a label, never an authority
  std::string address;        // "ip:port" of its connection
  std::string state;          // kStateUp, kStateStale or kStateLost
  int64_t connectedAt = 0;    // seconds since the Unix epoch
  int64_t lastHeartbeat = 0;  // seconds since the Unix epoch; 0 before the first one
  int64_t lastSeen = 0;       // the last message from it (lost: when its link ended)
  int64_t cpus = -1;          // as the agent reported; -1 unknown
  // The hub that holds it, when the list was gathered from a fleet of hubs; empty otherwise.
  std::string hubID;
  std::string hub;  // that hub's name
};

// The host of an "ip:port" or "[v6]:port" address, without brackets.
std::string AddressHost(std::string_view address);

// What a command addresses.
struct Selection {
  std::vector<std::string> agents;    // --agent: an id, an address, a host address or a name
  std::vector<std::string> allNamed;  // --all-named: every agent of that name
  bool all = false;                   // --all: every agent that is not lost
};

// The agents a selection picks from `known` (lost ones included), in this order: with `all`,
// every agent that is not lost; otherwise each --agent entry in turn, matched first as an id,
// then as an address, then as a host address, then as a name; then each --all-named name. An
// entry that matches more than one agent is refused with the candidates listed (a name shared by
// several hosts, or an unverified id claimed twice), unless it is also given to --all-named. An
// agent picked twice counts once. With no entry and no `all`, the one agent that is not lost is
// picked. Errors of kind kNotExist name the known agents when an entry matches nothing.
Result<std::vector<AgentInfo>> SelectAgents(const std::vector<AgentInfo>& known,
                                            const Selection& s);

// "web1 [id] (10.0.0.1:5000), ...": ten at most, then ", and N more"; or "none".
std::string KnownAgentsText(const std::vector<AgentInfo>& agents);

// The label of each picked agent in a merged table: its name (its id when it gave none), or
// "name@address" when another picked agent has the same name.
std::vector<std::string> HostLabels(const std::vector<AgentInfo>& picked);

}  // namespace hostagent::hostctl
