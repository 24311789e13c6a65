// Child processes that do nothing but wait: the other processes of a host on which a scan
// selects a few PIDs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace hostagent::bench {

class Sleepers {
 public:
  Sleepers() = default;
  ~Sleepers() { Resize(0); }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

  // Forks or kills children until exactly n are alive; each pauses until killed, or until its
  // parent ends. Returns an empty text on success, else what failed.
  std::string Resize(size_t n);

  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace hostagent::bench
