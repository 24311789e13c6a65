/*
 * Orders the agents, works out their ages and writes them as a table or as JSON lines. AgentOrder
 * returns positions in the caller's list, which lead to the decoded agent and to its JSON object
 * alike. HeartbeatAge and LinkAge decide when an age is unknown, and both forms of output draw on
 * them. Ages are measured from the `now` passed in, so one clock reading can serve a whole
 * listing.
 */
#include "tools/hostctl/show/agent_list.h"

#include <algorithm>

#include "pkg/json/writer.h"
#include "tools/hostctl/show/age.h"
#include "tools/hostctl/show/json_text.h"
#include "tools/hostctl/show/table.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

// Where an id goes when the table leaves its column out.
constexpr size_t kIdIndent = 4;

// Verification wins: an agent with both flags set shows as verified.
std::string Trust(const AgentInfo& a) {
  if (a.verified) return "verified";
  return a.conflict ? "conflict" : "unverified";
}

std::string HeartbeatCell(const AgentInfo& a, int64_t now) {
  auto age = HeartbeatAge(a, now);
  return age ? FormatAge(*age) + " ago" : "-";
}

// For a lost agent the cell tells how long it has been gone, where LinkAge tells how long the link
// lasted. Connected at 1000, last seen at 1600 and now 1900: the cell reads "lost 5m ago" and
// LinkAge is 600.
std::string LinkCell(const AgentInfo& a, int64_t now) {
  if (a.state == kStateLost) {
    return a.lastSeen > 0 ? "lost " + FormatAge(now - a.lastSeen) + " ago" : "lost";
  }
  auto age = LinkAge(a, now);
  return age ? FormatAge(*age) : "-";
}

// An unknown age is written as null, so the member is present on each line.
void OptionalInt(json::Writer& w, std::optional<int64_t> v) {
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

int TroubleRank(const AgentInfo& a) {
  if (a.state == kStateLost) return 0;
  if (a.state == kStateStale) return 1;
  return a.state == kStateUp ? 2 : 0;  // a state this console does not know is looked at first
}

}  // namespace

// An empty `states` keeps every agent; otherwise the state must match exactly, letter case
// included.
std::vector<size_t> AgentOrder(const std::vector<AgentInfo>& agents,
                               const std::vector<std::string>& states) {
  std::vector<size_t> order;
  for (size_t i = 0; i < agents.size(); i++) {
    if (states.empty() ||
        std::find(states.begin(), states.end(), agents[i].state) != states.end()) {
      order.push_back(i);
    }
  }
  // Trouble comes first, then name order; the stable sort keeps agents of equal rank and name in
  // the order they were given.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const AgentInfo& a = agents[x];
    const AgentInfo& b = agents[y];
    if (TroubleRank(a) != TroubleRank(b)) return TroubleRank(a) < TroubleRank(b);
    return a.name < b.name;
  });
  return order;
}

// An unknown state sorts to the top in AgentOrder but does not count here.
bool NeedsAttention(const AgentInfo& a) {
  return a.state == kStateStale || a.state == kStateLost;
}

std::optional<int64_t> HeartbeatAge(const AgentInfo& a, int64_t now) {
  if (a.lastHeartbeat <= 0) return std::nullopt;
  // A heartbeat dated after `now`, as when two machines' clocks differ, has age 0, not a negative
  // one.
  return std::max<int64_t>(0, now - a.lastHeartbeat);
}

std::optional<int64_t> LinkAge(const AgentInfo& a, int64_t now) {
  if (a.connectedAt <= 0) return std::nullopt;
  if (a.state != kStateLost) return std::max<int64_t>(0, now - a.connectedAt);
  // The end of a lost link is unknown without `lastSeen`, so no length is given.
  if (a.lastSeen <= 0) return std::nullopt;
  return std::max<int64_t>(0, a.lastSeen - a.connectedAt);
}

std::vector<std::string> AgentTable(const std::vector<AgentInfo>& agents, int64_t now,
                                    size_t width) {
  std::vector<Column> columns = {
      {"ID", false},    {"NAME", false},      {"ADDRESS", false}, {"TRUST", false},
      {"STATE", false}, {"HEARTBEAT", false}, {"LINK", false},    {"CPUS", true},
  };
  // Agents gathered from a fleet of hubs: which hub holds each, last.
  const bool hubs =
      std::any_of(agents.begin(), agents.end(), [](const AgentInfo& a) { return !a.hub.empty(); });
  // One agent with a hub brings in the column for all, and each row then gets a cell to match.
  if (hubs) columns.push_back({"HUB", false});
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> rows;
  for (const AgentInfo& a : agents) {
    ids.push_back(Sanitize(a.id));
    rows.push_back({ids.back(), Sanitize(a.name), Sanitize(a.address), Trust(a), Sanitize(a.state),
                    HeartbeatCell(a, now), LinkCell(a, now),
                    a.cpus >= 0 ? std::to_string(a.cpus) : "-"});
    if (hubs) rows.back().push_back(Sanitize(a.hub));
  }
  std::vector<std::string> lines = RenderTable(columns, rows, 0);
  if (width == 0 || std::all_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return DisplayWidth(l) <= width; })) {
    return lines;
  }
  // ID leaves the header and the rows alike, so positions start at NAME, as the enum below counts
  // them.
  const std::vector<Column> narrow(columns.begin() + 1, columns.end());
  for (auto& row : rows) row.erase(row.begin());
  // STATE and HEARTBEAT tell whether an agent is alive: the address, the name and the trust
  // give way first, and an address cut short is given in full on the id's line.
  enum : size_t { kName, kAddress, kTrust };
  // The shortened cells are a copy; `rows` keeps the full text, and comparing the two shows which
  // addresses were cut.
  std::vector<std::vector<std::string>> shown =
      NarrowCells(narrow, rows, width, {{kAddress, 7}, {kName, 4}, {kTrust, 5}});
  std::vector<std::string> table = RenderTable(narrow, shown, width);
  lines.assign(1, table[0]);
  for (size_t i = 0; i < rows.size(); i++) {
    // The header is table[0], so agent i is at i + 1, followed by its id line.
    lines.push_back(table[i + 1]);
    std::string below = "id " + ids[i];
    if (shown[i][kAddress] != rows[i][kAddress]) below += ", address " + rows[i][kAddress];
    // A long id line is folded to the width, with its later pieces indented by 7 where the first
    // has 4.
    for (std::string& piece : FoldToWidth(below, width, kIdIndent, kIdIndent + 3)) {
      lines.push_back(std::move(piece));
    }
  }
  return lines;
}

std::vector<std::string> AgentTableOr(std::string_view noneHeld, bool anyHeld,
                                      const std::vector<AgentInfo>& shown, int64_t now,
                                      size_t width) {
  if (!anyHeld) return {std::string(noneHeld)};
  // Agents are held, but the state filter left none of them.
  if (shown.empty()) return {"no agent is in that state"};
  return AgentTable(shown, now, width);
}

std::string AgentJSONLine(const json::Document& doc, const json::Value& object, const AgentInfo& a,
                          int64_t now) {
  json::Writer w;
  w.BeginObject();
  // Members are copied as raw text, so those AgentInfo has no field for are kept and numbers keep
  // their spelling.
  for (const json::Member& m : object.members) {
    // Both ages are written below; copying members of the same name would put the key in the
    // object twice.
    if (m.key == "heartbeat_age_s" || m.key == "link_age_s") continue;
    w.Key(m.key);
    w.Raw(doc.Raw(*m.value));
  }
  w.Key("heartbeat_age_s");
  OptionalInt(w, HeartbeatAge(a, now));
  w.Key("link_age_s");
  OptionalInt(w, LinkAge(a, now));
  w.EndObject();
  return SanitizeJSON(w.str());
}

}  // namespace hostagent::hostctl
