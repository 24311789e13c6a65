#include "tools/hostctl/fleet/recent_hubs.h"

#include <gtest/gtest.h>

namespace hostagent::hostctl::fleet {
namespace {

using namespace std::chrono_literals;

TEST(RecentHubs, ForgetsTheSilentAndStaysBoundedUnderAFlood) {
  RecentHubs hubs(3s, 3);
  const auto t0 = RecentHubs::Clock::time_point{} + 1h;
  EXPECT_TRUE(hubs.Heard(HubInfo{"a", "a", "a:7071", 1}, t0));
  EXPECT_TRUE(hubs.Heard(HubInfo{"b", "b", "b:7071", 1}, t0 + 1s));
  EXPECT_TRUE(hubs.Heard(HubInfo{"c", "c", "c:7071", 1}, t0 + 1s));
  // Full of hubs heard lately: a newcomer is not kept, and pushes none of them out.
  EXPECT_FALSE(hubs.Heard(HubInfo{"forged-1", "f", "forged-1:7071", 1}, t0 + 2s));
  EXPECT_TRUE(hubs.Knows("a"));
  // One already known is always refreshed.
  EXPECT_TRUE(hubs.Heard(HubInfo{"a", "a", "a:7071", 7}, t0 + 2s));
  // Past `keep` a silent hub is forgotten, and makes room.
  auto recent = hubs.Recent(t0 + 4500ms);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].id, "a");
  EXPECT_EQ(recent[0].agents, 7);
  EXPECT_TRUE(hubs.Heard(HubInfo{"d", "d", "d:7071", 1}, t0 + 4500ms));
  EXPECT_FALSE(hubs.Knows("b"));
}

TEST(RecentHubs, AHubRestartedAtItsAddressReplacesItsOldSelf) {
  RecentHubs hubs(3s, 8);
  const auto t0 = RecentHubs::Clock::time_point{} + 1h;
  hubs.Heard(HubInfo{"old-web1", "web1", "10.0.0.1:7071", 1}, t0);
  hubs.Heard(HubInfo{"other-web2", "web2", "10.0.0.2:7071", 1}, t0);
  hubs.Heard(HubInfo{"new-web1", "web1", "10.0.0.1:7071", 1}, t0 + 1s);
  EXPECT_FALSE(hubs.Knows("old-web1"));
  EXPECT_TRUE(hubs.Knows("other-web2"));
  EXPECT_EQ(hubs.Recent(t0 + 1s).size(), 2u);
}

}  // namespace
}  // namespace hostagent::hostctl::fleet
