/*
 * Checks the text FormatDuration gives for durations from a nanosecond to over an hour, zero and a
 * negative one included.
 */
#include "pkg/timeutil/duration.h"

#include <gtest/gtest.h>

namespace hostagent::timeutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Once minutes or hours appear, lower units stay even when zero: one hour is "1h0m0s". 3661 s plus
// 5 ms splits into 3600 + 60 + 1.005, hence "1h1m1.005s".
TEST(FormatDuration, ShortForms) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},
      {seconds(5), "5s"},
      {seconds(1), "1s"},
      {milliseconds(100), "100ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(1), "1m0s"},
      {minutes(10), "10m0s"},
      {std::chrono::hours(1), "1h0m0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(-250), "-250ms"},
      {seconds(3661) + milliseconds(5), "1h1m1.005s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

}  // namespace
}  // namespace hostagent::timeutil
