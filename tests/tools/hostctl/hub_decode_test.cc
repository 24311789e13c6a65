// The hub's decoding of agents' messages off the loop: the worker pool that hands outcomes back
// to the loop's thread, and the decoder that writes an agent's bulk again instead of keeping it.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rpc/codec.h"
#include "tools/hostctl/hub/agent_message.h"
#include "tools/hostctl/hub/worker_pool.h"

namespace hostagent::hostctl {
namespace {

// Waits (bounded) for the pool's eventfd and runs what is ready; the number run.
size_t DrainWithin(WorkerPool& pool, std::chrono::milliseconds within) {
  pollfd p{pool.fd(), POLLIN, 0};
  // A timeout or a failed poll both give 0, so a caller that expects several completions has to
  // call again until its own deadline.
  if (poll(&p, 1, static_cast<int>(within.count())) != 1) return 0;
  return pool.Drain();
}

TEST(WorkerPool, RunsJobsOffTheCallersThreadAndCompletionsOnIt) {
  WorkerPool pool;
  // Start returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(pool.Start(2));
  const auto loop = std::this_thread::get_id();
  constexpr int kJobs = 200;
  std::atomic<int> onLoop{0};
  std::vector<int> results;  // touched by completions only: the loop's thread
  for (int i = 0; i < kJobs; i++) {
    // The job captures i by value because the loop moves on before a worker runs it. The locals
    // taken by reference must outlive the pool's use of them.
    pool.Post([&, i]() -> WorkerPool::Completion {
      // Taken while the job runs on a worker, then carried by value into the completion, which
      // adds its own check of the thread that drains. Only a job that passes both is counted in
      // onLoop.
      const bool elsewhere = std::this_thread::get_id() != loop;
      return [&, i, elsewhere] {
        if (elsewhere && std::this_thread::get_id() == loop) onLoop++;
        results.push_back(i);
      };
    });
  }
  // The deadline turns a lost completion into a failed count instead of a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (results.size() < kJobs && std::chrono::steady_clock::now() < deadline) {
    DrainWithin(pool, std::chrono::milliseconds(100));
  }
  // Only the number of results is checked, not their order: with two workers, jobs may finish in
  // another order than they were posted.
  EXPECT_EQ(results.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(onLoop.load(), kJobs);
}

TEST(WorkerPool, ALongJobHoldsUpNeitherTheLoopNorTheOtherThreadAndStopsCleanly) {
  // Declared outside the pool's block so that the running job can still read the flag while the
  // pool is being torn down.
  std::atomic<bool> release{false};
  bool quickDone = false;
  {
    WorkerPool pool;
    ASSERT_FALSE(pool.Start(2));
    // This job occupies one of the two threads until release is set, which leaves a single thread
    // for the quick job.
    pool.Post([&]() -> WorkerPool::Completion {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return [] {};
    });
    pool.Post([&]() -> WorkerPool::Completion { return [&] { quickDone = true; }; });
    // Posting returned at once; the quick job finishes while the long one runs.
    EXPECT_EQ(DrainWithin(pool, std::chrono::seconds(10)), 1u);
    EXPECT_TRUE(quickDone);
    // Jobs still queued when the pool goes are dropped; the running one is waited for.
    for (int i = 0; i < 10; i++) {
      pool.Post([]() -> WorkerPool::Completion { return [] {}; });
    }
    // Must come before the block ends: the pool waits for the running job, which would otherwise
    // never leave its loop.
    release = true;
  }
}

// The RPC decoder serves as the reference. Both decoders get the same body and must agree on
// acceptance, then on the kind of message, then on its fields. The bulk, meaning result or params,
// is instead compared with the reference's bulk passed through json::Transcode.
TEST(AgentMessage, DecodesAsTheRPCDecoderDoesWithTheBulkWrittenAgain) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"response", R"({"jsonrpc":"2.0","id":7,"result":{"a" : [1, 2]}})"},
      {"response, result in another case", R"({"ID":7,"Result":"<x>","jsonrpc":"2.0"})"},
      {"error response", R"({"id":3,"error":{"code":-32601,"message":"nope","data":[1]}})"},
      {"notification", R"({"method":"system.heartbeat","params":{"load":0.5}})"},
      {"request", R"({"id":"x","method":"m","Params":1,"params":[true]})"},
      {"both kinds", R"({"id":1,"method":"m","result":1})"},
      {"neither kind", R"({"id":1})"},
      {"batch", R"([{"id":1,"result":1}])"},
      {"scalar", "12"},
      {"empty", ""},
      {"bad id", R"({"id":-1,"result":1})"},
      {"broken bulk", R"({"id":1,"result":[1,}])"},
      {"text after the value", R"({"id":1,"result":2} trailing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = rpc::DecodeMessage(c.body);
    auto got = DecodeAgentMessage(c.body, AgentMessageOptions{});
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.err.message() : got.err.message());
    // When both refuse the body there is no message to compare, and the two error texts are free
    // to differ.
    if (!want.ok()) continue;
    // Has to stop the test on a mismatch, because the std::get calls below throw if the variant
    // holds the other kind.
    ASSERT_EQ(got.value.message.index(), want.value.index());
    if (const auto* w = std::get_if<rpc::RPCResponse>(&want.value)) {
      const auto& g = std::get<rpc::RPCResponse>(got.value.message);
      EXPECT_EQ(g.id, w->id);
      EXPECT_EQ(g.result.has_value(), w->result.has_value());
      if (w->result) {
        auto again = json::Transcode(*w->result);
        EXPECT_EQ(*g.result, again.value);
      }
      EXPECT_EQ(g.error.has_value(), w->error.has_value());
      if (w->error) {
        EXPECT_EQ(g.error->message, w->error->message);
      }
    } else {
      const auto& w2 = std::get<rpc::RPCRequest>(want.value);
      const auto& g = std::get<rpc::RPCRequest>(got.value.message);
      EXPECT_EQ(g.method, w2.method);
      EXPECT_EQ(g.notification, w2.notification);
      EXPECT_EQ(g.id, w2.id);
      // An ASSERT because the params are dereferenced next.
      ASSERT_EQ(g.params.has_value(), w2.params.has_value());
      if (w2.params) {
        EXPECT_EQ(*g.params, json::Transcode(*w2.params).value);
      }
    }
  }
}

TEST(AgentMessage, BoundsTheBulkAndTheRestApartAndCanDropTheBulk) {
  const std::string big = R"({"id":1,"result":")" + std::string(2000, '<') + R"("})";
  AgentMessageOptions o;
  // The limit lies between the two sizes, 2000 < 4000 < 12000, so the refusal shows that the bulk
  // is measured as written, where each '<' takes six bytes, and not as read.
  o.maxBulk = 4000;  // 2000 bytes read are 12000 written
  auto over = DecodeAgentMessage(big, o);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.err.Is(ErrorKind::kTooLarge));

  o = AgentMessageOptions{};
  // The result here is one byte, so the 200 bytes in "jsonrpc" alone break the limit of 100. The
  // same 200 bytes under the unread key "pad" pass.
  o.maxRest = 100;
  auto rest = DecodeAgentMessage(
      R"({"id":1,"result":1,"error":null,"jsonrpc":")" + std::string(200, 'v') + R"("})", o);
  EXPECT_TRUE(rest.err.Is(ErrorKind::kTooLarge));
  // Members nobody reads are checked, not kept.
  auto ignored =
      DecodeAgentMessage(R"({"id":1,"result":1,"pad":")" + std::string(200, 'v') + R"("})", o);
  EXPECT_TRUE(ignored.ok()) << ignored.err.message();

  o = AgentMessageOptions{};
  // Dropping the bulk leaves params unset but does not skip its syntax: the unclosed array in the
  // last body is still refused.
  o.keepBulk = false;
  auto dropped = DecodeAgentMessage(R"({"method":"n","params":{"pad":[1,2,3]}})", o);
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(std::get<rpc::RPCRequest>(dropped.value.message).params.has_value());
  EXPECT_FALSE(DecodeAgentMessage(R"({"method":"n","params":{"pad":[1,2,}})", o).ok());
}

}  // namespace
}  // namespace hostagent::hostctl
