#include "cli/client/handler/os/cpu_count.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstddef>

namespace hostagent::handler {
namespace {

constexpr size_t kMaskBytes = 8192;  // room for 65536 CPUs

// 0 until fixed.
std::atomic<int64_t> cpuCount{0};

}  // namespace

int64_t CountAffinityCPUs() {
  static_assert(kMaskBytes % sizeof(unsigned long) == 0);
  unsigned long mask[kMaskBytes / sizeof(unsigned long)] = {};
  // The raw call returns how many bytes of the mask the kernel filled.
  long filled = ::syscall(SYS_sched_getaffinity, 0, kMaskBytes, mask);
  if (filled <= 0) return 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(mask);
  int64_t count = 0;
  for (long i = 0; i < filled && static_cast<size_t>(i) < kMaskBytes; ++i) {
    count += std::popcount(bytes[i]);
  }
  return count > 0 ? count : 1;
}

void InitCPUCount() {
  cpuCount.store(CountAffinityCPUs(), std::memory_order_relaxed);
}

int64_t CPUCount() {
  int64_t n = cpuCount.load(std::memory_order_relaxed);
  if (n > 0) return n;
  // InitCPUCount was not called: fix the count now, once.
  int64_t expected = 0;
  cpuCount.compare_exchange_strong(expected, CountAffinityCPUs(), std::memory_order_relaxed);
  return cpuCount.load(std::memory_order_relaxed);
}

}  // namespace hostagent::handler
