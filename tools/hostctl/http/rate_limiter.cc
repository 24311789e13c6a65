/*
 * Each Allow call first refills the address's bucket from the time since its last use, so no timer
 * runs, then takes one token; Forget sweeps the table only when a new address finds it full.
 */
#include "tools/hostctl/http/rate_limiter.h"

#include <algorithm>

namespace hostagent::hostctl::http {

RateLimiter::RateLimiter(double perSecond, double burst, size_t maxAddresses)
    : perSecond_(perSecond), burst_(std::max(burst, 1.0)), maxAddresses_(maxAddresses) {}

void RateLimiter::Forget(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const double age = std::chrono::duration<double>(now - it->second.last).count();
    // At 2 a second and a burst of 10, a bucket left at 4 tokens goes after 3 idle seconds: 4 + 3
    // * 2 reaches 10.
    it = it->second.tokens + age * perSecond_ >= burst_ ? buckets_.erase(it) : std::next(it);
  }
}

bool RateLimiter::Allow(const std::string& address, Clock::time_point now) {
  if (perSecond_ <= 0) return true;
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxAddresses_) Forget(now);
    if (buckets_.size() >= maxAddresses_) return false;
    it = buckets_.emplace(address, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  const double age = std::chrono::duration<double>(now - b.last).count();
  if (age > 0) b.tokens = std::min(burst_, b.tokens + age * perSecond_);
  // An earlier `now` must not move this back, or the same time would refill twice.
  b.last = std::max(b.last, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace hostagent::hostctl::http
