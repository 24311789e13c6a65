/*
 * Keeps the state shared by Context handles and passes cancellation from parent to child. A child
 * registers a callback with its parent, and the parent's Raise runs it to copy the error down.
 * Deadlines have no timer: a passed one takes effect when Err or a wait checks it. The first error
 * sticks. Callbacks run with no lock held, since they take locks themselves.
 */
#include "pkg/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace hostagent {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  // Written in MakeChild before the state is shared and not changed later, which lets Check read
  // it without the lock.
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  std::shared_ptr<State> parent;
  // Id of this state's entry in the parent's callbacks; 0 means none, which is why ids start at 1.
  uint64_t parentCallback = 0;

  // Raises with `e` unless already raised; runs the callbacks outside the lock.
  void Raise(const Error& e) {
    std::map<uint64_t, std::function<void()>> run;
    std::shared_ptr<State> p;
    uint64_t pid = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err.ok()) return;
      err = e;
      // Taking the whole map lets the callbacks run after the unlock; those made by MakeChild lock
      // this same mutex to read err.
      run.swap(callbacks);
      p = parent;
      pid = parentCallback;
      parentCallback = 0;
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    // Drops the entry left in a parent that lives on; if the parent itself is raising, its map is
    // already empty and the erase does nothing.
    if (p && pid != 0) {
      std::lock_guard<std::mutex> lock(p->mu);
      p->callbacks.erase(pid);
    }
  }

  // Err with the lazy deadline and parent checks.
  Error Check() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err.ok()) return err;
      if (!deadline || Clock::now() < *deadline) {
        if (!parent) return Error();
      }
    }
    if (deadline && Clock::now() >= *deadline) {
      Raise(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
    } else if (parent) {
      Error pe = parent->Check();
      if (!pe.ok()) Raise(pe);
    }
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }
};

Context::Context() = default;

Context Context::Background() {
  return Context();
}

namespace {

std::pair<Context, Context::CancelFunc> MakeChild(
    const std::shared_ptr<Context::State>& parent, std::optional<Context::Clock::time_point> dl,
    Context (*wrap)(std::shared_ptr<Context::State>)) {
  auto s = std::make_shared<Context::State>();
  if (parent) {
    std::optional<Context::Clock::time_point> pdl;
    {
      std::lock_guard<std::mutex> lock(parent->mu);
      pdl = parent->deadline;
    }
    // The earlier deadline wins: a 30 s timeout under a parent with 5 s left gets the parent's 5
    // s.
    if (pdl && (!dl || *pdl < *dl)) dl = pdl;
  }
  s->deadline = dl;
  if (parent) {
    s->parent = parent;
    std::weak_ptr<Context::State> weak = s;
    Error perr;
    {
      std::lock_guard<std::mutex> lock(parent->mu);
      perr = parent->err;
      if (perr.ok()) {
        uint64_t id = parent->nextId++;
        // The weak pointer avoids a cycle, as the child owns the parent; once locked, the child
        // also keeps `raw` alive.
        parent->callbacks[id] = [weak, raw = parent.get()] {
          if (auto child = weak.lock()) {
            Error e;
            {
              std::lock_guard<std::mutex> l(raw->mu);
              e = raw->err;
            }
            child->Raise(e);
          }
        };
        s->parentCallback = id;
      }
    }
    if (!perr.ok()) s->Raise(perr);
  }
  Context::CancelFunc cancel = [s] { s->Raise(Error("context canceled", ErrorKind::kCanceled)); };
  return {wrap(s), cancel};
}

}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return MakeChild(parent.state_, std::nullopt,
                   [](std::shared_ptr<State> s) { return Context(std::move(s)); });
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  return MakeChild(parent.state_, Clock::now() + timeout,
                   [](std::shared_ptr<State> s) { return Context(std::move(s)); });
}

Error Context::Err() const {
  if (!state_) return Error();
  return state_->Check();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Never raised: block for ever.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  while (!WaitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, until, [] { return false; });
    return false;
  }
  for (;;) {
    if (!Err().ok()) return true;
    Clock::time_point wake = until;
    std::optional<Clock::time_point> dl = Deadline();
    // With `until` 10 s away and a deadline in 3 s, the wait ends at 3 s; Err then raises the
    // state and the result is true.
    if (dl && *dl < wake) wake = *dl;
    {
      std::unique_lock<std::mutex> lock(state_->mu);
      state_->cv.wait_until(lock, wake, [this] { return !state_->err.ok(); });
    }
    if (!Err().ok()) return true;
    if (Clock::now() >= until) return false;
  }
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    // The test and the insert share one lock, so a Raise cannot fall between them and miss `fn`.
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->err.ok()) {
      uint64_t id = state_->nextId++;
      state_->callbacks[id] = std::move(fn);
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  // After a raise the map is empty, so this cannot stop a callback already taken to run.
  state_->callbacks.erase(id);
}

}  // namespace hostagent
