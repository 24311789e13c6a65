#include "tools/hostctl/hub/worker_pool.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace hostagent::hostctl {

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  if (fd_ >= 0) close(fd_);
}

Error WorkerPool::Start(size_t threads, int niceness) {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return Error(std::string("cannot make an eventfd: ") + std::strerror(errno));
  for (size_t i = 0; i < threads; i++) {
    threads_.emplace_back([this, niceness] {
      if (niceness > 0) {
        // Linux keeps a nice value per thread; lowering one's own needs no privilege, and a
        // failure only leaves the thread at the loop's priority.
        const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), now + niceness);
      }
      work();
    });
  }
  return Error();
}

void WorkerPool::Post(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Completion done = job();
    job = nullptr;  // what the job held goes now, on this thread
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      finished_.push_back(std::move(done));
    }
    const uint64_t one = 1;
    // The counter cannot overflow in practice; a full one is readable all the same.
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
}

size_t WorkerPool::Drain() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
  std::deque<Completion> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready.swap(finished_);
  }
  for (Completion& c : ready) c();
  return ready.size();
}

}  // namespace hostagent::hostctl
