// A bounded first-in first-out queue whose Push and Pop also give up when a context is raised.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace hostagent::client {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full. Returns the context's error, with nothing queued, if the
  // context is raised first.
  Error Push(const Context& ctx, T item) {
    std::unique_lock<std::mutex> lock(mu_);
    // WaitFor lets go of the lock before it returns, so another producer may have taken the
    // room it saw: look again.
    while (items_.size() >= capacity_) {
      if (Error e = WaitFor(lock, ctx, notFull_, [this] { return items_.size() < capacity_; })) {
        return e;
      }
    }
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return Error();
  }

  // Waits for an item; nullopt once the context is raised.
  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!items_.empty() && ctx.Done()) return std::nullopt;
    // As in Push: another consumer may have taken the item WaitFor saw.
    while (items_.empty()) {
      if (WaitFor(lock, ctx, notEmpty_, [this] { return !items_.empty(); })) return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  // Waits on `cv` until `ready` or the context is raised; returns the context's error then.
  // Called and returns with `lock` held, but releases it on the way out, so `ready` may no
  // longer hold when it returns no error: callers check again.
  template <class Pred>
  Error WaitFor(std::unique_lock<std::mutex>& lock, const Context& ctx, std::condition_variable& cv,
                Pred ready) {
    // The callback may run on another thread after this frame is gone, so it shares the flag.
    auto raised = std::make_shared<bool>(false);
    lock.unlock();
    uint64_t waker = ctx.OnDone([this, &cv, raised] {
      std::lock_guard<std::mutex> l(mu_);
      *raised = true;
      cv.notify_all();
    });
    lock.lock();
    std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
    bool gaveUp = false;
    for (;;) {
      if (ready()) break;
      if (*raised || (deadline && Context::Clock::now() >= *deadline)) {
        gaveUp = true;
        break;
      }
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
    lock.unlock();
    ctx.RemoveOnDone(waker);
    Error result = gaveUp ? ctx.Err() : Error();
    lock.lock();
    return result;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
};

}  // namespace hostagent::client
