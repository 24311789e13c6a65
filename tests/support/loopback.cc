/*
 * Opens loopback TCP sockets straight through the system calls, for IPv4 or IPv6. The listener and
 * the dialler take their address from one helper, so both mean the same host for a given family. A
 * listener that fails at any step is left with descriptor -1, the state its accepting and closing
 * code checks for.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "tests/support/frames.h"

namespace hostagent::support {
namespace {

// Fills `ss` with the loopback address of `family` (AF_INET6, else AF_INET) and `port`; its
// length.
socklen_t LoopbackAddress(int family, uint16_t port, sockaddr_storage* ss) {
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    sa->sin6_port = htons(port);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(ss);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa->sin_port = htons(port);
  return sizeof *sa;
}

}  // namespace

LoopbackServer::LoopbackServer(uint16_t port, int family) : family_(family) {
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = LoopbackAddress(family, port, &ss);
  auto* addr = reinterpret_cast<sockaddr*>(&ss);
  // For port 0 the kernel picks the port while binding, so getsockname writes the address really
  // bound back into `ss`, from where the port is read.
  if (::bind(fd_, addr, len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, addr, &len) != 0) {
    Close();
    return;
  }
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

LoopbackServer::~LoopbackServer() {
  Close();
}

std::string LoopbackServer::Address() const {
  return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

int LoopbackServer::Accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || !WaitReadable(fd_, timeout)) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackServer::Close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second call does nothing, such as the destructor's after an explicit Close; the old
  // number may by then belong to another descriptor.
  fd_ = -1;
}

uint16_t UnusedPort() {
  // The port is copied out before the probe's destructor closes its listener.
  LoopbackServer probe;
  return probe.Port();
}

int DialLoopback(uint16_t port, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = LoopbackAddress(family, port, &ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace hostagent::support
