// The owner of one open file descriptor: it closes the descriptor when it goes, and moves but
// never copies.
#pragma once

#include <utility>

namespace hostagent::fd {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd`, which may be -1 for none (as a failed open(2) or socket(2) returns).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; this owner is then empty.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace hostagent::fd
