#include "pkg/tls/async_io.h"

#include <openssl/err.h>

#include <cerrno>

#include "pkg/tls/handshake.h"
#include "pkg/tls/library.h"

namespace hostagent::tls {
namespace {

// Release buffers: a session frees its record buffers (about 17 KiB to read, 17 KiB to write)
// whenever they hold nothing, and takes them again for the next record. The hub holds thousands
// of idle connections; bench/tls_idle_memory measured the heap per idle connection (1000 of
// them, each after a TLS 1.3 handshake with P-256 keys and a message each way; OpenSSL 3.0.22):
//   with a client certificate:     23.3 KiB with release buffers, 55.8 KiB without
//   without a client certificate:  14.0 KiB with release buffers
// Read-ahead stays off. It costs nothing once a connection is idle (the buffer is released when
// drained, 23.3 KiB with it too), but whole records read ahead and not yet decrypted would not
// show in SSL_pending, which HasBuffered relies on, nor raise a readiness event.
constexpr long kMode =
    SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;

Error Broken(bool* broken, Error err) {
  *broken = true;
  ERR_clear_error();
  return err;
}

// One SSL_read_ex of at most n bytes: the count (>0); or 0 with *want set when it would block;
// or an error: kind kEndOfStream when the peer closed, else "tls: read: ...", after which
// *broken is set (the library must not be asked for more on this session).
Result<size_t> ReadStep(SSL* ssl, char* buf, size_t n, Want* want, bool* broken) {
  *want = Want::kNothing;
  size_t got = 0;
  ERR_clear_error();
  errno = 0;
  int rc = SSL_read_ex(ssl, buf, n, &got);
  if (rc == 1) return {got, Error()};
  int code = SSL_get_error(ssl, rc);
  int sysErr = errno;
  switch (code) {
    case SSL_ERROR_WANT_READ:
      *want = Want::kRead;
      return {0, Error()};
    case SSL_ERROR_WANT_WRITE:
      *want = Want::kWrite;
      return {0, Error()};
    case SSL_ERROR_ZERO_RETURN:
      // close_notify, or a plain end of the stream: the context ignores an unexpected EOF.
      ERR_clear_error();
      return {0, Error("end of stream", ErrorKind::kEndOfStream)};
    case SSL_ERROR_SYSCALL:
      if (sysErr == 0) {
        ERR_clear_error();
        return {0, Error("end of stream", ErrorKind::kEndOfStream)};
      }
      return {0, Broken(broken, Fail("read: " + ErrnoText(sysErr)))};
    default:
      return {0, Broken(broken, Fail("read: " + TakeLibraryError("protocol error")))};
  }
}

// One SSL_write_ex of at most n bytes: how many it took, or 0 with *want set when it would
// block, or "tls: write: ..." with *broken set.
Result<size_t> WriteStep(SSL* ssl, const char* buf, size_t n, Want* want, bool* broken) {
  *want = Want::kNothing;
  size_t put = 0;
  ERR_clear_error();
  errno = 0;
  int rc = SSL_write_ex(ssl, buf, n, &put);
  if (rc == 1) return {put, Error()};
  int code = SSL_get_error(ssl, rc);
  int sysErr = errno;
  switch (code) {
    case SSL_ERROR_WANT_WRITE:
      *want = Want::kWrite;
      return {0, Error()};
    case SSL_ERROR_WANT_READ:
      *want = Want::kRead;
      return {0, Error()};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {0, Error("end of stream", ErrorKind::kEndOfStream)};
    case SSL_ERROR_SYSCALL:
      return {0, Broken(broken, Fail("write: " + ErrnoText(sysErr != 0 ? sysErr : EPIPE)))};
    default:
      return {0, Broken(broken, Fail("write: " + TakeLibraryError("protocol error")))};
  }
}

}  // namespace

Result<SslPtr> NewAsyncSession(SSL_CTX* ctx, int fd) {
  Result<SslPtr> r;
  ERR_clear_error();
  r.value.reset(SSL_new(ctx));
  if (!r.value) {
    r.err = Fail(TakeLibraryError("cannot create a session"));
    return r;
  }
  SSL_set_mode(r.value.get(), kMode);
  if (SSL_set_fd(r.value.get(), fd) != 1) {
    r.value.reset();
    r.err = Fail(TakeLibraryError("cannot use the socket"));
  }
  return r;
}

AsyncSession::~AsyncSession() = default;

AsyncSession::Step AsyncSession::Handshake() {
  Step step;
  if (established_) return step;
  if (broken_) {
    step.err = handshakeErr_;
    return step;
  }
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(ssl_.get());
  if (rc == 1) {
    established_ = true;
    return step;
  }
  int code = SSL_get_error(ssl_.get(), rc);
  int sysErr = errno;
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    step.want = code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite;
    return step;
  }
  // The library must not be asked to send an alert after a fatal error.
  handshakeErr_ = Broken(&broken_, HandshakeError(code, sysErr));
  step.err = handshakeErr_;
  return step;
}

Result<size_t> AsyncSession::Read(char* buf, size_t n, Want* want) {
  *want = Want::kNothing;
  if (!established_) return {0, Fail("read: the handshake is not done")};
  if (broken_) return {0, Fail("read: the session has failed")};
  if (n == 0) return {0, Error()};
  return ReadStep(ssl_.get(), buf, n, want, &broken_);
}

Result<size_t> AsyncSession::Write(const char* buf, size_t n, Want* want) {
  *want = Want::kNothing;
  if (!established_) return {0, Fail("write: the handshake is not done")};
  if (broken_) return {0, Fail("write: the session has failed")};
  if (n == 0) return {0, Error()};
  return WriteStep(ssl_.get(), buf, n, want, &broken_);
}

bool AsyncSession::HasBuffered() const {
  // Without read-ahead the library reads a record's header and then exactly its body, so what
  // it holds beyond the socket is the decrypted rest of the current record.
  return established_ && !broken_ && SSL_pending(ssl_.get()) > 0;
}

void AsyncSession::Close() {
  if (!established_ || broken_ || (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return;
  // The library holds the alert back while a record is half sent, rather than cutting into it.
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace hostagent::tls
