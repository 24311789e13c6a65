#include "pkg/tls/async_io.h"

#include <openssl/err.h>

#include <cerrno>

#include "pkg/tls/handshake.h"
#include "pkg/tls/library.h"

namespace hostagent::tls {
namespace {

Error Broken(bool* broken, Error err) {
  *broken = true;
  ERR_clear_error();
  return err;
}

}  // namespace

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

}  // namespace hostagent::tls
