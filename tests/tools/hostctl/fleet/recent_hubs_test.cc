#include "tools/hostctl/fleet/recent_hubs.h"

#include <gtest/gtest.h>

namespace hostagent::hostctl::fleet {
namespace {

using namespace std::chrono_literals;

TEST(RecentHubs, ForgetsTheSilentAndStaysBoundedUnderAFlood) {
  RecentHubs hubs(3s, 3);
  const auto t0 = RecentHubs::Clock::time_point{} + 1h;
  EXPECT_TRUE(hubs.Heard(HubInfo{"a", "a", "x", 1}, t0));
  EXPECT_TRUE(hubs.Heard(HubInfo{"b", "b", "x", 1}, t0 + 1s));
  EXPECT_TRUE(hubs.Heard(HubInfo{"c", "c", "x", 1}, t0 + 1s));
  // Full of hubs heard lately: a newcomer is not kept, and pushes none of them out.
  EXPECT_FALSE(hubs.Heard(HubInfo{"forged-1", "f", "x", 1}, t0 + 2s));
  EXPECT_TRUE(hubs.Knows("a"));
  // One already known is always refreshed.
  EXPECT_TRUE(hubs.Heard(HubInfo{"a", "a", "x", 7}, t0 + 2s));
  // Past `keep` a silent hub is forgotten, and makes room.
  auto recent = hubs.Recent(t0 + 4500ms);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].id, "a");
  EXPECT_EQ(recent[0].agents, 7);
  EXPECT_TRUE(hubs.Heard(HubInfo{"d", "d", "x", 1}, t0 + 4500ms));
  EXPECT_FALSE(hubs.Knows("b"));
}

}  // namespace
}  // namespace hostagent::hostctl::fleet
