// A few threads that do work the event loop must not wait for (decoding an agent's large
// answer), and hand each outcome back to the loop: a job returns a completion, the pool queues
// it and makes its eventfd readable, and the loop runs the completions when it drains them.
// Completions run on the loop's thread only, in the order their jobs finished; whatever they
// refer to may be gone by then, so they check it (by the serial tokens) before use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::hostctl {

class WorkerPool {
 public:
  using Completion = std::function<void()>;
  using Job = std::function<Completion()>;

  WorkerPool() = default;
  // Stops the threads; jobs not begun are dropped, completions not drained are never run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Opens the eventfd and starts `threads` threads, each `niceness` below the caller's
  // priority, so that on a busy host their work does not take the CPU from the loop.
  Error Start(size_t threads, int niceness = 0);
  // Readable while completions wait.
  int fd() const { return fd_; }

  // Queues a job for the next free thread. From the loop's thread.
  void Post(Job job);
  // Runs the completions that are ready; from the loop's thread. The number run.
  size_t Drain();

 private:
  void work();

  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;             // guarded by mu_
  std::deque<Completion> finished_;  // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace hostagent::hostctl
