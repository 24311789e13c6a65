// Requests per client address: a token bucket for each address, refilled at a steady rate up to
// a burst. Addresses not seen for a while are forgotten, and the table has a bound of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace hostagent::hostctl::http {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `perSecond` requests a second on average, up to `burst` at once; 0 per second: no limit.
  // At most `maxAddresses` are tracked: beyond it, the idle ones are dropped first and a new
  // address that still finds no room is refused.
  RateLimiter(double perSecond, double burst, size_t maxAddresses = 65536);

  // Takes one request of `address` at `now`: false when its bucket is empty.
  bool Allow(const std::string& address, Clock::time_point now);

  size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
  };
  // Drops the buckets that have refilled whole: they are as a new address's.
  void Forget(Clock::time_point now);

  double perSecond_;
  double burst_;
  size_t maxAddresses_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace hostagent::hostctl::http
