// A one-shot stop request (from SIGINT/SIGTERM, or a test) that the console's waits notice:
// poll() through a readable descriptor, condition-variable waits through a waker.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace hostagent::hostctl {

class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Raises the stop request and runs the waker, if one is set. Safe from any thread.
  void Raise();
  bool Raised() const { return raised_.load(); }
  // Readable once raised; -1 if no descriptor could be made (waits then poll in short slices).
  int fd() const { return pipe_[0]; }

  // `fn` runs on Raise, or at once if already raised. Once ClearWaker has returned it no longer
  // runs. One waker at a time; it must not call back into this object.
  void SetWaker(std::function<void()> fn);
  void ClearWaker();

 private:
  std::atomic<bool> raised_{false};
  int pipe_[2] = {-1, -1};
  std::mutex mu_;  // guards waker_ and orders it with Raise
  std::function<void()> waker_;
};

}  // namespace hostagent::hostctl
