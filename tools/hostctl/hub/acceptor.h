// The one accept path of the hub's listening sockets: the agents' port, the web console's and
// the control socket. It sorts what accept4 says into what the caller does next, and keeps a
// listener from waking the loop again and again when a connection cannot be taken: out of
// descriptors, it gives up a spare descriptor to take the connection and close it (shed), or it
// stops watching the listener until the next Resume (pause).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace hostagent::hostctl {

// A listening socket as the loop watches it.
struct Door {
  int fd = -1;
  uint64_t token = 0;  // its epoll token, given back when it is watched again
  // Out of descriptors: true takes the waiting connection with the spare descriptor and closes
  // it (strangers that would else wait in the backlog); false leaves it waiting until one frees.
  bool shedWhenFull = true;
};

// One connection taken from a door.
struct Taken {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof(sockaddr_storage);
};

class Acceptor {
 public:
  enum class Outcome {
    kConnection,  // `out` holds a new non-blocking connection, the caller's to admit or close
    kEmpty,       // nothing waits
    kSkipped,     // one failed on its way in; the next may be taken
    kShed,        // out of descriptors: one was taken and closed with the spare
    kFull,        // out of descriptors and no spare: the door is paused
    kFailed,      // accept failed (`err`): the door is paused
  };

  explicit Acceptor(int epfd);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  Outcome Accept(const Door& door, Taken& out, int& err);
  // Watches the paused doors again; one still out of descriptors pauses at its next wake-up.
  void Resume();
  // Forgets the paused doors: their sockets are about to close.
  void Clear() { paused_.clear(); }

 private:
  void pause(const Door& door);

  const int epfd_;
  int spareFd_ = -1;  // given up to accept (and close) a connection when out of descriptors
  std::vector<Door> paused_;
};

}  // namespace hostagent::hostctl
