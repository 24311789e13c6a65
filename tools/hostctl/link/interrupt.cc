/*
 * Latches one stop request and passes it on as a byte left in a pipe and as a call of the waker,
 * made under mu_ so that ClearWaker waits for a running call.
 */
#include "tools/hostctl/link/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace hostagent::hostctl {

Interrupt::Interrupt() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

Interrupt::~Interrupt() {
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}

void Interrupt::Raise() {
  std::lock_guard<std::mutex> lock(mu_);
  if (raised_.exchange(true)) return;
  if (pipe_[1] >= 0) {
    char b = 1;
    // The pipe only needs to turn readable; a full pipe already is.
    [[maybe_unused]] ssize_t n = write(pipe_[1], &b, 1);
  }
  if (waker_) waker_();
}

void Interrupt::SetWaker(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  waker_ = std::move(fn);
  // A Raise before this point found no waker and later ones return early, so the call is made
  // here.
  if (raised_.load() && waker_) waker_();
}

void Interrupt::ClearWaker() {
  std::lock_guard<std::mutex> lock(mu_);
  waker_ = nullptr;
}

}  // namespace hostagent::hostctl
