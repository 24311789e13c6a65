/*
 * Replaces the binary's global allocation operators and notes the largest request in process-wide
 * atomics that a probe resets and switches, so probes must not overlap.
 */
#include "tests/tools/hostctl/nats/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gTrack{false};
std::atomic<size_t> gLargest{0};
}  // namespace

// Allocation goes to malloc and free, as the library's own operators do; only the size is noted.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (gTrack.load(std::memory_order_relaxed)) {
    size_t seen = gLargest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has noted a size at
    // least as large.
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would pass for exhausted memory.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace hostagent::nats {

AllocProbe::AllocProbe() {
  gLargest = 0;
  gTrack = true;
}
AllocProbe::~AllocProbe() {
  gTrack = false;
}
size_t AllocProbe::Largest() const {
  return gLargest.load();
}

}  // namespace hostagent::nats
