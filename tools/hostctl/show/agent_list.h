// What `agents` shows of the agents a serve holds: a table with their ids, trust, states and
// ages, or one JSON object per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/value.h"
#include "tools/hostctl/control/agents.h"

namespace hostagent::hostctl {

// Whether `agents` should alarm for this agent: it is stale or lost.
bool NeedsAttention(const AgentInfo& a);

// The indexes of `agents` in the order `agents` shows them, only those whose state is one of
// `states` (empty: all): the ones in trouble first (lost, then stale, then up), by name among
// equals, as the page sorts them.
std::vector<size_t> AgentOrder(const std::vector<AgentInfo>& agents,
                               const std::vector<std::string>& states);

// Seconds since the agent's last heartbeat at the local time `now` (seconds since the Unix
// epoch); nullopt before its first one.
std::optional<int64_t> HeartbeatAge(const AgentInfo& a, int64_t now);
// How long its link has been up; for a lost agent how long it was up before it ended. nullopt
// when a time is unknown.
std::optional<int64_t> LinkAge(const AgentInfo& a, int64_t now);

// The table: ID, NAME, ADDRESS, TRUST (verified, unverified or conflict), STATE, HEARTBEAT
// ("3s ago"), LINK ("2h5m", or "lost 4m ago"), CPUS, and HUB when any agent came from a fleet
// of hubs. Where that is wider than `width` (0: no
// limit) the ID column is left out and each id follows its row on a line of its own, indented,
// so that none is cut; then ADDRESS, NAME and TRUST are narrowed as far as needed (an address
// cut short follows on the id's line), so that STATE and HEARTBEAT stay whole at 60 columns;
// the rest of a line still too wide is cut as RenderTable cuts it.
std::vector<std::string> AgentTable(const std::vector<AgentInfo>& agents, int64_t now,
                                    size_t width);

// The table of the agents shown, or the line that says why there is none: `noneHeld` when no
// agent is held at all, else "no agent is in that state" (the states asked for left all out).
std::vector<std::string> AgentTableOr(std::string_view noneHeld, bool anyHeld,
                                      const std::vector<AgentInfo>& shown, int64_t now,
                                      size_t width);

// One agent as a JSON line: every member of `object` (the agent as the serve sent it, inside
// `doc`), then "heartbeat_age_s" and "link_age_s" (null where unknown). Fit for a terminal
// (SanitizeJSON).
std::string AgentJSONLine(const json::Document& doc, const json::Value& object, const AgentInfo& a,
                          int64_t now);

}  // namespace hostagent::hostctl
