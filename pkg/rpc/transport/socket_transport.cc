/*
 * Implements Transport on a connected socket, repeating reads and sends that a signal interrupts.
 * A failed Write may record in peerGone_ that the connection is finished, and Gone reports this
 * without touching the socket.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/rpc/transport/transport.h"

namespace hostagent::rpc {

Result<size_t> SocketTransport::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got > 0) return {static_cast<size_t>(got), Error()};
    // A read of 0 bytes also gives 0, so n must be above zero.
    if (got == 0) return {0, Error("end of stream", ErrorKind::kEndOfStream)};
    if (errno == EINTR) continue;
    return {0, ErrnoError("read", errno)};
  }
}

Error SocketTransport::Write(std::string_view head, std::string_view tail) {
  while (!head.empty() || !tail.empty()) {
    struct iovec iov[2];
    int count = 0;
    if (!head.empty()) iov[count++] = {const_cast<char*>(head.data()), head.size()};
    if (!tail.empty()) iov[count++] = {const_cast<char*>(tail.data()), tail.size()};
    struct msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE, which by default ends the
    // process.
    ssize_t n = ::sendmsg(fd_.get(), &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      if (e == EPIPE || e == ECONNRESET) {
        // With both directions shut (a reset, or a peer that closed) nothing still queued for
        // reading could be answered. A peer that only stopped reading may still send.
        struct pollfd p = {fd_.get(), 0, 0};
        // poll reports POLLHUP even with no events asked for, and the zero timeout keeps it from
        // waiting.
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) peerGone_.store(e);
      }
      return ErrnoError("write", e);
    }
    size_t sent = static_cast<size_t>(n);
    // A send may be partial: with a head of 20 bytes, a tail of 100 and 50 sent, the head is used
    // up and the tail loses 30.
    size_t fromHead = std::min(sent, head.size());
    head.remove_prefix(fromHead);
    tail.remove_prefix(sent - fromHead);
  }
  return Error();
}

Error SocketTransport::Gone() const {
  if (int gone = peerGone_.load()) return ErrnoError("read", gone);
  return Error();
}

Error SocketTransport::Shutdown() {
  // A socket that is no longer connected counts as shut down.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return ErrnoError("shutdown", errno);
  }
  return Error();
}

}  // namespace hostagent::rpc
