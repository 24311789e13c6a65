/*
 * Runs the heartbeat service against a fake sender and checks when beats are made, what they carry
 * and how the loop ends. Start keeps its caller busy until Stop, so each test runs it on a thread
 * of its own, then calls Stop and joins. The loop thread records its calls in FakeSender under a
 * mutex, and the test thread waits on the condition variable until enough have come in.
 */
#include "cli/client/service/heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace hostagent::heartbeat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::LogCapture;

// Records every Notify; can stall the caller and fail on demand.
class FakeSender : public RPCClient {
 public:
  // The call is recorded before any stall or failure, so its time is that of arrival and WaitCalls
  // can see a call that is still stuck. Waiting on the condition variable releases the mutex,
  // which lets the test clear the stall.
  Error Notify(const Context&, std::string_view method, json::Encodable params) override {
    Result<std::string> body = json::Marshal(params);
    std::unique_lock<std::mutex> lock(mu);
    calls.push_back({Clock::now(), std::string(method), body.value});
    cv.notify_all();
    cv.wait(lock, [this] { return !stalled; });
    if (!failWith.empty()) return Error(failWith);
    return Error();
  }

  // Returns the count reached, which is below n if the time ran out, so callers must check it.
  size_t WaitCalls(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, timeout, [&] { return calls.size() >= n; });
    return calls.size();
  }

  struct Call {
    Clock::time_point at;
    std::string method;
    std::string params;
  };
  // Guards calls and stalled while the loop runs; failWith is set before the loop starts.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  bool stalled = false;
  std::string failWith;
};

TEST(Heartbeat, FirstBeatAfterOneIntervalThenSteady) {
  LogCapture log;
  auto sender = std::make_shared<FakeSender>();
  auto hb = NewHeartbeatService(sender, "cli-client-1", 200ms);
  Clock::time_point start = Clock::now();
  std::thread loop([&] { hb->Start(); });
  ASSERT_EQ(sender->WaitCalls(3), 3u);
  hb->Stop();
  loop.join();
  std::lock_guard<std::mutex> lock(sender->mu);
  // None at start; the first one an interval later.
  EXPECT_GE(sender->calls[0].at - start, 190ms);
  for (const auto& c : sender->calls) {
    EXPECT_EQ(c.method, "system.heartbeat");
    // {"timestamp":N,"client_id":"cli-client-1","load":0}
    ASSERT_EQ(c.params.rfind("{\"timestamp\":", 0), 0u) << c.params;
    EXPECT_NE(c.params.find(",\"client_id\":\"cli-client-1\",\"load\":0}"), std::string::npos)
        << c.params;
    // The prefix {"timestamp": is 13 characters long, so the number starts at index 13, and stoll
    // stops at the comma after it.
    long long ts = std::stoll(c.params.substr(13));
    EXPECT_LE(std::llabs(ts - static_cast<long long>(std::time(nullptr))), 5);
  }
  EXPECT_GE(log.CountEnding("Sending heartbeat..."), 3u);
}

TEST(Heartbeat, NoBurstAfterStalledNotify) {
  auto sender = std::make_shared<FakeSender>();
  auto hb = NewHeartbeatService(sender, "id", 100ms);
  {
    std::lock_guard<std::mutex> lock(sender->mu);
    sender->stalled = true;
  }
  std::thread loop([&] { hb->Start(); });
  ASSERT_EQ(sender->WaitCalls(1), 1u);
  // Stall across several ticks.
  std::this_thread::sleep_for(650ms);
  // Taken before the stall is lifted, so every beat made because of the release counts as later,
  // while the stuck one keeps its earlier time.
  Clock::time_point released = Clock::now();
  {
    std::lock_guard<std::mutex> lock(sender->mu);
    sender->stalled = false;
  }
  sender->cv.notify_all();
  std::this_thread::sleep_for(150ms);
  hb->Stop();
  loop.join();
  std::lock_guard<std::mutex> lock(sender->mu);
  size_t afterRelease = 0;
  for (const auto& c : sender->calls) {
    if (c.at >= released) afterRelease++;
  }
  // One waiting tick right away, at most one more on schedule: never the six that fell due.
  EXPECT_GE(afterRelease, 1u);
  // Allows one beat more than the expected two, as slack for timing.
  EXPECT_LE(afterRelease, 3u);
}

TEST(Heartbeat, SenderErrorIsLoggedAndNextBeatStillMade) {
  LogCapture log;
  auto sender = std::make_shared<FakeSender>();
  sender->failWith = "queue gone";
  auto hb = NewHeartbeatService(sender, "id", 50ms);
  std::thread loop([&] { hb->Start(); });
  // A second call can come only after the first has returned its error, so it shows that the loop
  // went on.
  ASSERT_GE(sender->WaitCalls(2), 2u);
  hb->Stop();
  loop.join();
  EXPECT_GE(log.CountEnding("Failed to send heartbeat: queue gone"), 1u);
}

TEST(Heartbeat, StopEndsLoopBeforeFirstTick) {
  auto sender = std::make_shared<FakeSender>();
  // With an hour to the first tick, the join returns promptly only if Stop wakes the waiting loop.
  auto hb = NewHeartbeatService(sender, "id", std::chrono::hours(1));
  std::thread loop([&] { hb->Start(); });
  std::this_thread::sleep_for(20ms);
  hb->Stop();
  loop.join();
  EXPECT_EQ(sender->calls.size(), 0u);
}

}  // namespace
}  // namespace hostagent::heartbeat
