// A TCP listener on the loopback address, a port that nobody listens on, and a dialled
// loopback connection, all with plain sockets.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/wait.h"

namespace hostagent::support {

class LoopbackServer {
 public:
  // Listens on `port` (0: a free one) of the loopback address of `family` (AF_INET or
  // AF_INET6). ok() is false when that fails, as it does on a host without IPv6.
  explicit LoopbackServer(uint16_t port = 0, int family = AF_INET);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string Address() const;

  // The next connection's descriptor (the caller closes it), or -1 when none comes in time.
  int Accept(std::chrono::milliseconds timeout = kWait);
  // Stops listening; later dials are refused.
  void Close();

 private:
  int fd_ = -1;
  int family_;
  uint16_t port_ = 0;
};

// A loopback port that nobody listens on: taken from a listener that is closed again.
uint16_t UnusedPort();

// A connected socket to the loopback address of `family` (AF_INET: 127.0.0.1, AF_INET6: ::1)
// at `port`; -1 when the dial fails.
int DialLoopback(uint16_t port, int family = AF_INET);

}  // namespace hostagent::support
