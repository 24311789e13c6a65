/*
 * Sets a socket's receive and send timeouts through one shared helper that differs only in the
 * option it passes.
 */
#include "utils/fd/socket_timeout.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace hostagent::fd {
namespace {

bool SetTimeout(int fd, int option, std::chrono::microseconds timeout) {
  timeval tv{};
  // The kernel wants whole seconds and a remainder below one million: 1500000 microseconds become
  // 1 and 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

bool SetReceiveTimeout(int fd, std::chrono::microseconds timeout) {
  return SetTimeout(fd, SO_RCVTIMEO, timeout);
}

bool SetSendTimeout(int fd, std::chrono::microseconds timeout) {
  return SetTimeout(fd, SO_SNDTIMEO, timeout);
}

}  // namespace hostagent::fd
