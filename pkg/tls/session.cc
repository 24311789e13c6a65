#include "pkg/tls/session.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "pkg/tls/library.h"

namespace hostagent::tls {

bool WaitSocket(int fd, bool forWrite, int timeoutMillis) {
  for (;;) {
    struct pollfd p = {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, timeoutMillis);
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up also wakes the wait: the next library call reports it.
    return n != 0;
  }
}

Session::~Session() {
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Session::Step Session::Transfer(bool write, char* buf, size_t n) {
  Step step;
  std::lock_guard<std::mutex> lock(sslMu_);
  ERR_clear_error();
  errno = 0;
  int rc = write ? SSL_write_ex(ssl_, buf, n, &step.done) : SSL_read_ex(ssl_, buf, n, &step.done);
  step.code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  step.sysErr = errno;
  if (write) writePending_ = step.code == SSL_ERROR_WANT_WRITE || step.code == SSL_ERROR_WANT_READ;
  return step;
}

Result<size_t> Session::Read(char* buf, size_t n) {
  // With nothing decrypted or buffered, wait for the socket first: a read of an empty
  // non-blocking socket would only fail and lead to the same wait, one system call later.
  bool buffered;
  {
    std::lock_guard<std::mutex> lock(sslMu_);
    buffered = SSL_has_pending(ssl_) == 1;
  }
  if (!buffered && !shut_.load()) WaitSocket(fd_, false, -1);
  for (;;) {
    auto [got, code, sysErr] = Transfer(false, buf, n);
    switch (code) {
      case SSL_ERROR_NONE:
        return {got, Error()};
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (shut_.load()) return {0, Error("end of stream", ErrorKind::kEndOfStream)};
        WaitSocket(fd_, code == SSL_ERROR_WANT_WRITE, -1);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return {0, Error("end of stream", ErrorKind::kEndOfStream)};
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (sysErr == 0 || shut_.load())
          return {0, Error("end of stream", ErrorKind::kEndOfStream)};
        return {0, ErrnoError("read", sysErr)};
      default:
        if (shut_.load()) {
          ERR_clear_error();
          return {0, Error("end of stream", ErrorKind::kEndOfStream)};
        }
        return {0, Error("read: tls: " + TakeLibraryError("protocol error"))};
    }
  }
}

Error Session::WriteAll(std::string_view data) {
  while (!data.empty()) {
    auto [sent, code, sysErr] = Transfer(true, const_cast<char*>(data.data()), data.size());
    switch (code) {
      case SSL_ERROR_NONE:
        data.remove_prefix(sent);
        continue;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (shut_.load()) return ErrnoError("write", EPIPE);
        // Like a blocking send on the socket, the wait ends after the socket's send timeout
        // without progress; a record may be half sent, so the session ends with it.
        if (!WaitSocket(fd_, code == SSL_ERROR_WANT_WRITE, sendTimeoutMillis_)) {
          return Broken(ErrnoError("write", EAGAIN));
        }
        continue;
      default: {
        Error err = code == SSL_ERROR_SYSCALL
                        ? ErrnoError("write", sysErr != 0 ? sysErr : EPIPE)
                        : Error("write: tls: " + TakeLibraryError("protocol error"));
        ERR_clear_error();
        return Broken(err);
      }
    }
  }
  return Error();
}

Error Session::Broken(Error err) {
  // The session cannot carry anything after a failed write, in either direction.
  std::lock_guard<std::mutex> lock(goneMu_);
  if (gone_.empty()) gone_ = err.message();
  return err;
}

int SendTimeoutMillis(int fd) {
  struct timeval tv = {0, 0};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return -1;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return -1;
  long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

Error Session::Write(std::string_view head, std::string_view tail) {
  // The most plaintext one record carries.
  constexpr size_t kRecord = 16 * 1024;
  if (tail.empty() || head.size() >= kRecord) {
    if (Error err = WriteAll(head)) return err;
    return WriteAll(tail);
  }
  size_t take = std::min(tail.size(), kRecord - head.size());
  firstRecord_.assign(head);
  firstRecord_.append(tail.substr(0, take));
  Error err = WriteAll(firstRecord_);
  if (!err) err = WriteAll(tail.substr(take));
  return err;
}

Error Session::Gone() const {
  std::lock_guard<std::mutex> lock(goneMu_);
  if (gone_.empty()) return Error();
  return Error(gone_);
}

Error Session::Shutdown() {
  if (shut_.exchange(true)) return Error();
  {
    // Said only when it cannot cut into a record that a writer has half sent, and only if the
    // lock is free at once: a close never waits.
    std::unique_lock<std::mutex> lock(sslMu_, std::try_to_lock);
    if (lock.owns_lock() && !writePending_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return ErrnoError("shutdown", errno);
  }
  return Error();
}

}  // namespace hostagent::tls
