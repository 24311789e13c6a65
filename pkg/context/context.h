// A cancellation context: raised once and then stays raised; tasks can wait on it, and it then
// reports why it was raised ("context canceled" or "context deadline exceeded").
// A Context is a cheap shared handle; copies refer to the same state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/errors/error.h"

namespace hostagent {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never raised.
  static Context Background();
  // A child raised by `cancel` (with "context canceled") or when the parent is raised.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also raised, with "context deadline exceeded", once `timeout` has passed.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  Context();  // same as Background()

  // No error until raised; then kCanceled "context canceled" or kDeadlineExceeded
  // "context deadline exceeded".
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // The time at which the context raises itself, if it has one.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until raised (for ever for a context that is never raised).
  void Wait() const;
  // Blocks until raised or `until` passes; true when raised.
  bool WaitUntil(Clock::time_point until) const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  // Deadlines do not run callbacks: waiters that care also wait until Deadline().
  // Returns an id for RemoveOnDone; 0 when `fn` ran at once or the context is never raised.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

}  // namespace hostagent
