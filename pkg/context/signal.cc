/*
 * A flag under a mutex with a condition variable: Raise sets the flag before it notifies, and
 * waits test the flag first, so one that starts late returns at once.
 */
#include "pkg/context/signal.h"

namespace hostagent {

bool Signal::Raise() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (raised_) return false;
    raised_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::Raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

}  // namespace hostagent
