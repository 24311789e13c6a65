// Child processes that each hold a TCP listener, a UDP socket and a Unix-domain socket, so that
// a scan has socket-holding processes to find. Used by the benchmarks and by sockholder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace hostagent::bench {

class SocketHolders {
 public:
  SocketHolders() = default;
  ~SocketHolders() { Resize(0); }
  SocketHolders(const SocketHolders&) = delete;
  SocketHolders& operator=(const SocketHolders&) = delete;

  // Forks or kills children until exactly n are alive. Each new child creates a TCP listener
  // and a UDP socket on 127.0.0.1 (free ports) and a listening Unix-domain stream socket with
  // an abstract name, reports that it is ready, and pauses until killed (or until its parent
  // ends). Returns an empty text on success, else what failed; the children spawned so far stay.
  std::string Resize(size_t n);

  size_t size() const { return pids_.size(); }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
  unsigned long serial_ = 0;  // makes every Unix-domain name unique
};

// Two child processes joined by n TCP connections over 127.0.0.1: the holder, which made the
// connections and holds their client ends (n sockets, all ESTABLISHED), and its peer, which
// accepted them and holds the other ends. The host then has 2n established sockets. n must
// stay below the open-file limit.
class ConnectionHolder {
 public:
  ConnectionHolder() = default;
  ~ConnectionHolder() { Stop(); }
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  // Returns an empty text once both hold their n sockets, else what failed.
  std::string Start(size_t n);
  void Stop();

  pid_t holder() const { return holder_; }
  pid_t peer() const { return peer_; }

 private:
  pid_t holder_ = -1;
  pid_t peer_ = -1;
};

// Raises the soft open-file limit to the hard limit; returns the new soft limit.
unsigned long RaiseFileLimit();

// The one argument of a holder tool (`tool N`): a whole number from `least` to `most`, in `n`.
// Otherwise prints the usage or the bad count, as `tool`, and returns false.
bool ParseCount(int argc, char** argv, const char* tool, unsigned long least, unsigned long most,
                unsigned long* n);

// Returns once the standard input has closed (or cannot be read): a holder's end.
void WaitForStdinClose();

}  // namespace hostagent::bench
