// A one-shot signal that carries no value: raised once, and every wait on it returns from then on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hostagent {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal. Returns true for the call that raised it, false if it was already raised.
  bool Raise();
  bool Raised() const;
  // Blocks until the signal is raised.
  void Wait() const;
  // Blocks until the signal is raised or `deadline` passes; true when raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace hostagent
