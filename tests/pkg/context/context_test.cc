/*
 * Checks cancellation contexts and one-shot signals with real threads and short real-time waits: a
 * raise wakes waiters, the first reason sticks, and a parent's raise reaches its child.
 */
#include "pkg/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/context/signal.h"

namespace hostagent {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverRaised) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.WaitUntil(Context::Clock::now() + 10ms));
}

TEST(Context, CancelRaisesOnceAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  // The init capture hands the thread its own copy of the context, since a C++17 lambda cannot
  // capture a structured binding directly.
  std::thread t([&, c = ctx] {
    c.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(10ms);
  // A thread that is slow to start also leaves this false, so a loaded machine cannot fail the
  // check.
  EXPECT_FALSE(woke);
  cancel();
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(ctx.Err().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(ctx.Err().message(), "context canceled");
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_TRUE(ctx.WaitUntil(Context::Clock::now() + 5s));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();  // a later cancel keeps the first reason
  EXPECT_EQ(ctx.Err().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Context, ChildFollowsParentAndCallbacksRun) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  child.OnDone([&] { calls++; });
  // Adding 100 makes a removed callback that still ran stand out: calls would be 101, not 1.
  uint64_t removed = child.OnDone([&] { calls += 100; });
  child.RemoveOnDone(removed);
  cancelParent();
  EXPECT_EQ(child.Err().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(calls, 1);
  // Registering on a raised context runs the callback at once.
  EXPECT_EQ(child.OnDone([&] { calls++; }), 0u);
  EXPECT_EQ(calls, 2);
  cancelChild();
}

TEST(Signal, RaisedOnce) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(5ms));
  std::thread t([&] { EXPECT_TRUE(s.Raise()); });
  s.Wait();
  // The join comes before s leaves scope, because the thread's lambda holds it by reference.
  t.join();
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.WaitFor(0ms));
}

}  // namespace
}  // namespace hostagent
