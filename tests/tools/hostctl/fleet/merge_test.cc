/*
 * Checks how the agent lists of several hubs are joined into one. Each case hands its hubs to
 * MergeAgents and compares which claims are shown, as pairs of hub index and agent index, and how
 * many conflicts are reported. The case with two live links is then used again to pin the wording
 * of a conflict.
 */
#include "tools/hostctl/fleet/merge.h"

#include <gtest/gtest.h>

namespace hostagent::hostctl::fleet {
namespace {

AgentInfo Agent(std::string id, std::string name, std::string_view state, int64_t connected) {
  AgentInfo a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.state = std::string(state);
  a.connectedAt = connected;
  return a;
}

// The name is built from the id, so h1 is called host-h1, which the conflict text checked below
// relies on. The hub's own agent count stays 0 whatever the list holds.
HubAgents Hub(std::string id, std::vector<AgentInfo> agents) {
  return HubAgents{HubInfo{id, "host-" + id, "10.0.0.1:7071", 0}, std::move(agents)};
}

TEST(MergeAgents, AnIdHeldByTwoHubsShowsOnce) {
  struct Case {
    const char* what;
    std::vector<HubAgents> hubs;
    std::vector<std::pair<size_t, size_t>> from;  // the claims shown
    size_t conflicts;
  };
  const Case cases[] = {
      {"distinct ids all show",
       {Hub("h1", {Agent("a", "web1", kStateUp, 10)}),
        Hub("h2", {Agent("b", "web2", kStateUp, 10)})},
       {{0, 0}, {1, 0}},
       0},
      {"moved after a redial: lost at the old hub, up at the new one",
       {Hub("h1", {Agent("a", "web1", kStateLost, 10)}),
        Hub("h2", {Agent("a", "web1", kStateUp, 50)})},
       {{1, 0}},
       0},
      {"two live links: the newest shows, as a conflict",
       {Hub("h1", {Agent("a", "web1", kStateUp, 90)}),
        Hub("h2", {Agent("a", "web1", kStateUp, 50)})},
       {{0, 0}},
       1},
      {"one hub's own duplicates are that hub's to show",
       {Hub("h1", {Agent("a", "x", kStateUp, 10), Agent("a", "y", kStateUp, 20)}),
        Hub("h2", {Agent("b", "z", kStateUp, 10)})},
       {{0, 0}, {0, 1}, {1, 0}},
       0},
      {"agents without an id are never merged",
       {Hub("h1", {Agent("", "x", kStateUp, 10)}), Hub("h2", {Agent("", "y", kStateUp, 10)})},
       {{0, 0}, {1, 0}},
       0},
  };
  for (const Case& c : cases) {
    MergedAgents m = MergeAgents(c.hubs);
    EXPECT_EQ(m.from, c.from) << c.what;
    EXPECT_EQ(m.conflicts.size(), c.conflicts) << c.what;
    ASSERT_EQ(m.agents.size(), m.from.size()) << c.what;
    for (size_t i = 0; i < m.agents.size(); i++) {
      // One flag does for the whole case because the only case with a conflict shows a single
      // agent. A case that mixes disputed and plain agents would need an expectation for each
      // agent.
      EXPECT_EQ(m.agents[i].conflict, c.conflicts > 0) << c.what;
    }
  }
  // Picked by position: a case added ahead of it shifts the index here and below.
  MergedAgents m = MergeAgents(cases[2].hubs);
  EXPECT_EQ(m.conflicts[0], "agent a is held by hubs host-h1 (h1) and host-h2 (h2)");
  // An id that holds the hub's name is enough.
  std::vector<HubAgents> named = cases[2].hubs;
  named[0].hub = HubInfo{"k3x9-web1", "web1", "", 0};
  named[1].hub = HubInfo{"8d0w-web2", "web2", "", 0};
  EXPECT_EQ(MergeAgents(named).conflicts[0], "agent a is held by hubs k3x9-web1 and 8d0w-web2");
}

}  // namespace
}  // namespace hostagent::hostctl::fleet
