// Requests per client address: a burst is taken, then the steady rate, each address on its own,
// and the table of addresses stays bounded.
#include "tools/hostctl/http/rate_limiter.h"

#include <gtest/gtest.h>

namespace hostagent::hostctl::http {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

int Taken(RateLimiter& r, const std::string& address, int tries, Clock::time_point t) {
  int n = 0;
  for (int i = 0; i < tries; i++) n += r.Allow(address, t) ? 1 : 0;
  return n;
}

TEST(RateLimiter, ABurstThenTheSteadyRate) {
  RateLimiter r(20, 40);
  const auto t0 = Clock::time_point() + 1h;
  EXPECT_EQ(Taken(r, "10.0.0.1", 100, t0), 40);
  EXPECT_EQ(Taken(r, "10.0.0.1", 100, t0 + 100ms), 2);    // 20 a second: 2 in 100 ms
  EXPECT_EQ(Taken(r, "10.0.0.1", 100, t0 + 1100ms), 20);  // a second later: 20 more
  EXPECT_EQ(Taken(r, "10.0.0.1", 100, t0 + 1h), 40);      // never more than the burst
  // A clock read out of order gives nothing back.
  EXPECT_EQ(Taken(r, "10.0.0.1", 100, t0), 0);
}

TEST(RateLimiter, EachAddressHasItsOwnBucket) {
  RateLimiter r(1, 2);
  const auto t0 = Clock::time_point() + 1h;
  EXPECT_EQ(Taken(r, "10.0.0.1", 10, t0), 2);
  EXPECT_EQ(Taken(r, "10.0.0.2", 10, t0), 2);
  EXPECT_EQ(Taken(r, "::1", 10, t0), 2);
}

TEST(RateLimiter, TheTableIsBounded) {
  RateLimiter r(1, 2, 3);
  const auto t0 = Clock::time_point() + 1h;
  for (const char* a : {"a", "b", "c"}) EXPECT_TRUE(r.Allow(a, t0));
  // Full of addresses still in debt: a new one finds no room.
  EXPECT_FALSE(r.Allow("d", t0));
  EXPECT_EQ(r.tracked(), 3u);
  // Once they have refilled they are forgotten and the new one is taken.
  EXPECT_TRUE(r.Allow("d", t0 + 5s));
  EXPECT_LE(r.tracked(), 3u);
}

TEST(RateLimiter, ZeroIsNoLimit) {
  RateLimiter r(0, 0);
  EXPECT_EQ(Taken(r, "a", 1000, Clock::time_point()), 1000);
  EXPECT_EQ(r.tracked(), 0u);
}

}  // namespace
}  // namespace hostagent::hostctl::http
