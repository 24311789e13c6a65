/*
 * Resolves an operator's choice of agents against a snapshot of those held, and words the names
 * shown for them. SelectAgents copies its matches out in the order they were asked for, and its
 * errors carry KnownAgentsText. HostLabels looks at the picked agents alone, so a namesake left
 * out does not lengthen a label.
 */
#include "tools/hostctl/registry.h"

#include <algorithm>
#include <map>
#include <set>

namespace hostagent::hostctl {

std::string KnownAgentsText(const std::vector<AgentInfo>& held) {
  if (held.empty()) return "none";
  std::string out;
  for (const AgentInfo& a : held) {
    if (!out.empty()) out += ", ";
    out += a.name + " (" + a.address + ")";
  }
  return out;
}

Result<std::vector<AgentInfo>> SelectAgents(const std::vector<AgentInfo>& held,
                                            const std::vector<std::string>& wanted, bool all) {
  Result<std::vector<AgentInfo>> out;
  if (held.empty()) {
    out.err = Error("no agent is connected to the serve", ErrorKind::kNotExist);
    return out;
  }
  if (all) {
    out.value = held;
    return out;
  }
  if (wanted.empty()) {
    if (held.size() == 1) {
      out.value = held;
      return out;
    }
    out.err = Error(
        std::to_string(held.size()) +
        " agents are connected; pick with --agent NAME|ADDR or --all: " + KnownAgentsText(held));
    return out;
  }
  // Ids already picked: an agent named by address and again by name is added once, at its first
  // place.
  std::set<uint64_t> taken;
  for (const std::string& w : wanted) {
    std::vector<const AgentInfo*> match;
    for (const AgentInfo& a : held) {
      if (a.address == w) match = {&a};
    }
    if (match.empty()) {
      for (const AgentInfo& a : held) {
        if (a.name == w) match.push_back(&a);
      }
    }
    if (match.empty()) {
      // One unknown entry voids the whole selection, including matches already gathered.
      out.value.clear();
      out.err = Error("no agent \"" + w + "\"; known agents: " + KnownAgentsText(held),
                      ErrorKind::kNotExist);
      return out;
    }
    for (const AgentInfo* a : match) {
      if (taken.insert(a->id).second) out.value.push_back(*a);
    }
  }
  return out;
}

std::vector<std::string> HostLabels(const std::vector<AgentInfo>& picked) {
  std::map<std::string, int> uses;
  // Names are counted before labels are made, since a later agent can make an earlier one
  // ambiguous: for web, db, web both webs get their address.
  for (const AgentInfo& a : picked) uses[a.name]++;
  std::vector<std::string> labels;
  labels.reserve(picked.size());
  for (const AgentInfo& a : picked) {
    labels.push_back(uses[a.name] > 1 ? a.name + " (" + a.address + ")" : a.name);
  }
  return labels;
}

}  // namespace hostagent::hostctl
