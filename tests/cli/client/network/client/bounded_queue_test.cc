#include "cli/client/network/client/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace hostagent::client {
namespace {

// Producers and consumers share a one-slot queue. Every waiter that is woken must look for room
// (or an item) again before it acts: another thread can take the slot between the wake-up and the
// moment the woken one holds the lock again. A consumer that takes items as fast as they come
// keeps producers returning to Push while others are being woken, which opens that moment often.
TEST(BoundedQueue, ManyProducersAndConsumersKeepCapacityAndEveryItem) {
  struct Case {
    const char* name;
    int producers;
    int consumers;
  } cases[] = {
      {"producers against one consumer", 4, 1},
      {"producers against several consumers", 6, 4},
  };
  constexpr int kPerProducer = 4000;
  constexpr size_t kCapacity = 1;
  // With no item taken for this long the queue has lost or withheld one: the waits are ended
  // and the test fails, instead of waiting for ever. A slow but sound run keeps taking items.
  constexpr auto kStall = std::chrono::seconds(5);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BoundedQueue<int> q(kCapacity);
    // Waiters register with a context that can be raised, as the agent's producers do.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<size_t> maxSize{0};
    auto observe = [&] {
      size_t now = q.Size();
      size_t seen = maxSize.load();
      while (now > seen && !maxSize.compare_exchange_weak(seen, now)) {
      }
    };
    const int total = tc.producers * kPerProducer;
    std::vector<std::vector<int>> got(tc.consumers);
    std::atomic<int> taken{0};
    std::atomic<int> popped{0};
    std::atomic<bool> finished{false};
    std::thread watchdog([&, cancel = cancel] {
      int seen = -1;
      auto since = std::chrono::steady_clock::now();
      while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = popped.load();
        if (now != seen) {
          seen = now;
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > kStall) {
          ADD_FAILURE() << "no item taken for " << kStall.count() << " s after " << now;
          cancel();
          return;
        }
      }
    });
    std::vector<std::thread> threads;
    for (int c = 0; c < tc.consumers; c++) {
      threads.emplace_back([&, c, ctx = ctx] {
        while (taken.fetch_add(1) < total) {
          observe();
          std::optional<int> v = q.Pop(ctx);
          if (!v) return;
          got[c].push_back(*v);
          popped.fetch_add(1);
          observe();
        }
      });
    }
    for (int p = 0; p < tc.producers; p++) {
      threads.emplace_back([&, p, ctx = ctx] {
        for (int i = 0; i < kPerProducer; i++) {
          ASSERT_TRUE(q.Push(ctx, p * kPerProducer + i).ok());
          observe();
        }
      });
    }
    for (auto& t : threads) t.join();
    finished = true;
    watchdog.join();
    cancel();

    EXPECT_LE(maxSize.load(), kCapacity);
    EXPECT_EQ(q.Size(), 0u);
    std::vector<int> all;
    for (const auto& g : got) {
      // One consumer sees each producer's items in the order they were queued.
      std::vector<int> last(tc.producers, -1);
      for (int v : g) {
        EXPECT_GT(v, last[v / kPerProducer]) << "out of order";
        last[v / kPerProducer] = v;
      }
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(total));
    for (int i = 0; i < total; i++) {
      if (all[i] != i) {
        ADD_FAILURE() << "item " << i << " lost or duplicated";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace hostagent::client
