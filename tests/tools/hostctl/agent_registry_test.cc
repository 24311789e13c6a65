#include "tools/hostctl/hub/agent_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace hostagent::hostctl {
namespace {

// Links waiting their turn come out oldest first, per address; one gone before its turn is
// passed over, and the bounds count only those still waiting.
TEST(AgentRegistry, WaitingLinksTakeTheirTurnsInOrderAndThoseGoneArePassedOver) {
  HubLimits limits;
  limits.maxQueuedPerAddress = 3;
  AgentRegistry r(limits);
  std::set<uint64_t> open;
  auto live = [&](uint64_t s) { return open.count(s) != 0; };
  for (uint64_t s : {1, 2, 3}) {
    open.insert(s);
    r.Enqueue("10.0.0.1", s, live);
  }
  open.insert(9);
  r.Enqueue("10.0.0.2", 9, live);
  EXPECT_FALSE(r.QueueFits("10.0.0.1"));
  EXPECT_TRUE(r.QueueFits("10.0.0.2"));
  EXPECT_EQ(r.queued(), 4u);

  open.erase(1);  // gone before its turn
  r.QueuedLeft("10.0.0.1");
  EXPECT_TRUE(r.QueueFits("10.0.0.1"));
  EXPECT_EQ(r.TakeQueued("10.0.0.1", live), 2u);
  open.erase(2);
  EXPECT_EQ(r.TakeQueued("10.0.0.1", live), 3u);
  open.erase(3);
  EXPECT_EQ(r.TakeQueued("10.0.0.1", live), 0u);
  EXPECT_EQ(r.TakeQueued("10.0.0.2", live), 9u);
  EXPECT_EQ(r.queued(), 0u);
}

// The serials of links gone are dropped as they pile up, and the one still waiting is kept.
TEST(AgentRegistry, DroppingTheSerialsOfLinksGoneKeepsTheOneWaiting) {
  HubLimits limits;
  limits.maxQueuedPerAddress = 4;
  AgentRegistry r(limits);
  std::set<uint64_t> open;
  auto live = [&](uint64_t s) { return open.count(s) != 0; };
  open.insert(1);
  r.Enqueue("h", 1, live);  // stays waiting throughout
  for (uint64_t s = 2; s < 10000; s++) {
    open.insert(s);
    r.Enqueue("h", s, live);
    open.erase(s);
    r.QueuedLeft("h");
  }
  EXPECT_EQ(r.queued(), 1u);
  EXPECT_EQ(r.TakeQueued("h", live), 1u);
  EXPECT_EQ(r.TakeQueued("h", live), 0u);
}

}  // namespace
}  // namespace hostagent::hostctl
