// Child processes holding real sockets, for the tests that compare the socket listing's two
// sources (sock_diag and the text tables) on the real /proc: in this process's network
// namespace or in one of their own.
#pragma once

#include <sys/types.h>

#include <string>

namespace hostagent::procinfo::testing {

enum class SocketSet {
  // A TCP listener and a UDP socket on 127.0.0.1 and one abstract Unix-domain listener: what a
  // benchmark's holder keeps.
  kHolder,
  // Every kind the tables list: TCP listening on 0.0.0.0, 127.0.0.1, ::1 and :: (dual-stack and
  // IPv6-only), connections over IPv4, IPv6 and IPv4-mapped IPv6 in ESTABLISHED, SYN_SENT,
  // FIN_WAIT2 and CLOSE_WAIT; UDP bound, connected and unbound over both families; Unix-domain
  // sockets with file names (one with a blank, one with a newline), abstract names (with a NUL,
  // a blank, a newline), an automatic name, none at all (pairs of stream, datagram and
  // sequenced-packet sockets), accepted ones and one held under two descriptors; and sockets
  // that no table lists (unbound TCP and UDP).
  kEverything,
};

class SocketChild {
 public:
  SocketChild() = default;
  ~SocketChild() { Stop(); }
  SocketChild(const SocketChild&) = delete;
  SocketChild& operator=(const SocketChild&) = delete;

  // Starts a child holding `set`, in a network namespace of its own (with its loopback up) when
  // ownNetns; file names go under dir. Returns "" once it holds them, else what failed;
  // `refused` is set when a namespace of its own is not permitted here.
  std::string Start(SocketSet set, bool ownNetns, const std::string& dir);
  void Stop();

  pid_t pid() const { return pid_; }
  bool refused() const { return refused_; }

 private:
  pid_t pid_ = -1;
  bool refused_ = false;
};

// Whether every thread of this process is in the network namespace of its main thread.
bool ThreadsInOwnNamespace();

}  // namespace hostagent::procinfo::testing
