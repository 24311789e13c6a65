/*
 * Resolves an operator's selection against a snapshot of agents, then labels the agents picked.
 * SelectAgents passes each --agent word to Match, merges the hits without duplicates, and gives up
 * at the first word that fails, with an error text built by Describe and Listed. Match returns
 * pointers into the snapshot, which must therefore stay unchanged while they are in use; the
 * agents handed back to the caller are copies. No state is kept between calls.
 */
#include "tools/hostctl/control/agents.h"

#include <algorithm>
#include <map>
#include <set>

namespace hostagent::hostctl {
namespace {

constexpr size_t kListedInError = 20;  // candidates named in one error at most
constexpr size_t kKnownInError = 10;   // known agents named beside an unknown one at most

// A stale agent still counts as live; only a lost one does not.
bool Live(const AgentInfo& a) {
  return a.state != kStateLost;
}

std::string Describe(const AgentInfo& a) {
  std::string out = a.name.empty() ? a.id : a.name;
  if (!a.name.empty() && a.id != a.name) out += " [" + a.id + "]";
  out += " (" + a.address + (a.state == kStateLost ? ", lost" : "") + ")";
  return out;
}

// With 23 agents and a limit of 20, the text names 20 and ends in ", and 3 more".
std::string Listed(const std::vector<const AgentInfo*>& agents, size_t most = kListedInError) {
  std::string out;
  for (size_t i = 0; i < agents.size() && i < most; i++) {
    if (!out.empty()) out += ", ";
    out += Describe(*agents[i]);
  }
  if (agents.size() > most) out += ", and " + std::to_string(agents.size() - most) + " more";
  return out;
}

// The agents `w` names: its first match as an id, an address, a host address, then a name.
// `byName`, when given, is set to whether the match was by name.
std::vector<const AgentInfo*> Match(const std::vector<AgentInfo>& known, const std::string& w,
                                    bool* byName = nullptr) {
  using Key = bool (*)(const AgentInfo&, const std::string&);
  // The order sets precedence: a word that is one agent's id and another's name picks only the
  // first. The name key must stay last, at index 3, because the loop recognises it by its address.
  const Key keys[] = {
      [](const AgentInfo& a, const std::string& v) { return a.id == v; },
      [](const AgentInfo& a, const std::string& v) { return a.address == v; },
      [](const AgentInfo& a, const std::string& v) { return AddressHost(a.address) == v; },
      [](const AgentInfo& a, const std::string& v) { return a.name == v; },
  };
  // Binding by reference matters, as a copy would never have the address of keys[3]. When nothing
  // matches, byName is left true, so read it only after a match.
  for (const Key& key : keys) {
    if (byName != nullptr) *byName = &key == &keys[3];
    std::vector<const AgentInfo*> live, lost;
    for (const AgentInfo& a : known) {
      if (key(a, w)) (Live(a) ? live : lost).push_back(&a);
    }
    // A live agent outranks a lost record of the same key (the host that came back).
    if (!live.empty()) return live;
    // Only one lost record is returned, the last in the snapshot's order, so lost records alone
    // never make a word ambiguous. A lost match on this key also wins over a live match on a later
    // key.
    if (!lost.empty()) return {lost.back()};
  }
  return {};
}

}  // namespace

std::string AddressHost(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end != std::string_view::npos) return std::string(address.substr(1, end - 1));
  }
  size_t colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

std::string KnownAgentsText(const std::vector<AgentInfo>& agents) {
  if (agents.empty()) return "none";
  std::vector<const AgentInfo*> all;
  for (const AgentInfo& a : agents) all.push_back(&a);
  return Listed(all, kKnownInError);
}

// Every error leaves the value empty, so no partial pick gets out. An ambiguous choice does not
// have the kind kNotExist, which lets a caller tell it from finding nothing.
Result<std::vector<AgentInfo>> SelectAgents(const std::vector<AgentInfo>& known,
                                            const Selection& s) {
  Result<std::vector<AgentInfo>> out;
  std::vector<AgentInfo> live;
  for (const AgentInfo& a : known) {
    if (Live(a)) live.push_back(a);
  }
  // This comes first, so with --all the other entries are not even looked at.
  if (s.all) {
    if (live.empty()) out.err = Error("no agent is connected to the serve", ErrorKind::kNotExist);
    out.value = std::move(live);
    return out;
  }
  if (s.agents.empty() && s.allNamed.empty()) {
    if (live.size() == 1) {
      out.value = live;
    } else if (live.empty()) {
      out.err = Error("no agent is connected to the serve", ErrorKind::kNotExist);
    } else {
      out.err = Error(std::to_string(live.size()) +
                      " agents are connected; pick with --agent ID|NAME|ADDR or --all: " +
                      KnownAgentsText(live));
    }
    return out;
  }
  // Keyed by serial, not id, because two connections can claim the same id. An agent picked again
  // keeps its first place in the output.
  std::set<uint64_t> taken;
  auto take = [&](const AgentInfo& a) {
    if (taken.insert(a.serial).second) out.value.push_back(a);
  };
  for (const std::string& w : s.agents) {
    bool byName = false;
    std::vector<const AgentInfo*> match = Match(known, w, &byName);
    if (match.empty()) {
      out.value.clear();
      out.err = Error("no agent \"" + w + "\"; known agents: " + KnownAgentsText(known),
                      ErrorKind::kNotExist);
      return out;
    }
    // Naming the word in --all-named as well is the operator's consent to several matches,
    // whichever key matched.
    const bool named = std::find(s.allNamed.begin(), s.allNamed.end(), w) != s.allNamed.end();
    if (match.size() > 1 && !named) {
      out.value.clear();
      // A hint that works as given: an address is one agent's alone, --all-named takes names.
      std::string hint = "; pick one with --agent " + match[0]->address;
      // Offered for name matches only: --all-named compares names, so a shared host address would
      // find nothing there.
      if (byName) hint += ", or all of them with --all-named " + w;
      out.err = Error("\"" + w + "\" matches " + std::to_string(match.size()) +
                      " agents: " + Listed(match) + hint);
      return out;
    }
    for (const AgentInfo* a : match) take(*a);
  }
  // Searches live agents only, so a name held just by lost ones ends in the error below, although
  // --agent can still pick a lost record.
  for (const std::string& n : s.allNamed) {
    bool any = false;
    for (const AgentInfo& a : live) {
      if (a.name == n) {
        take(a);
        any = true;
      }
    }
    if (!any) {
      out.value.clear();
      out.err = Error("no agent named \"" + n + "\"; known agents: " + KnownAgentsText(known),
                      ErrorKind::kNotExist);
      return out;
    }
  }
  return out;
}

std::vector<std::string> HostLabels(const std::vector<AgentInfo>& picked) {
  std::map<std::string, int> uses;
  auto base = [](const AgentInfo& a) { return a.name.empty() ? a.id : a.name; };
  for (const AgentInfo& a : picked) uses[base(a)]++;
  std::vector<std::string> labels;
  labels.reserve(picked.size());
  for (const AgentInfo& a : picked) {
    // No blank inside, so that the HOST cell stays one field for awk.
    labels.push_back(uses[base(a)] > 1 ? base(a) + "@" + a.address : base(a));
  }
  return labels;
}

}  // namespace hostagent::hostctl
