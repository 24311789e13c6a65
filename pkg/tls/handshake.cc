/*
 * Drives a handshake over a non-blocking socket and words its failures as errors that begin with
 * "tls: ". The socket goes through SetNonBlocking first, then DriveHandshake alternates library
 * steps with polls until there is an outcome. A failed step's code and errno come back in
 * HandshakeStep while its reason stays in the calling thread's error queue, so HandshakeFailure
 * has to run on that thread before anything clears the queue.
 */
#include "pkg/tls/handshake.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <cerrno>

#include "pkg/tls/library.h"

namespace hostagent::tls {

Error Fail(const std::string& why) {
  return Error("tls: " + why);
}

Error HandshakeFailure(int code, int sysErr, std::string_view peer) {
  if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
    // The empty fallback tells "nothing queued" apart from a real reason, so errno is tried next
    // and a closed connection is blamed last.
    std::string why = TakeLibraryError("");
    if (!why.empty()) return Fail("handshake failed: " + why);
    if (sysErr != 0) return Fail("handshake failed: " + ErrnoText(sysErr));
    std::string closed = "handshake failed: the ";
    closed.append(peer);
    closed += " closed the connection";
    return Fail(closed);
  }
  return Fail("handshake failed: " + TakeLibraryError("protocol error"));
}

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(ErrnoText(errno));
  return Error();
}

HandshakeStep DriveHandshake(SSL* ssl, int fd, int (*step)(SSL*), std::chrono::milliseconds timeout,
                             int cancelFd) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  HandshakeStep out;
  for (;;) {
    // SSL_get_error also consults this thread's queue, so a stale entry could turn a plain wait
    // into a failure.
    ERR_clear_error();
    errno = 0;
    int rc = step(ssl);
    if (rc == 1) return out;
    int code = SSL_get_error(ssl, rc);
    int sysErr = errno;
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      out.end = HandshakeStep::End::kFailed;
      out.code = code;
      out.sysErr = sysErr;
      return out;
    }
    for (;;) {
      // Rounded up, so that the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // With 0.4 ms left the rounded value is 1, so one more poll runs; at 0 the deadline has
      // passed.
      if (left.count() <= 0) {
        ERR_clear_error();
        out.end = HandshakeStep::End::kTimedOut;
        return out;
      }
      struct pollfd p[2] = {
          {fd, static_cast<short>(code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0},
          {cancelFd, POLLIN, 0}};
      int n = ::poll(p, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      // Tested before the socket's result, so cancellation wins when both are ready.
      if (cancelFd >= 0 && p[1].revents != 0) {
        ERR_clear_error();
        out.end = HandshakeStep::End::kCanceled;
        return out;
      }
      // Ready, an error or a hang-up: the next step reports which. A timeout loops to the check.
      if (n != 0) break;
    }
  }
}

}  // namespace hostagent::tls
