#include "pkg/tls/async_client.h"

#include <openssl/err.h>

#include <cerrno>

#include "pkg/tls/library.h"

namespace hostagent::tls {

Result<std::unique_ptr<AsyncClientConn>> AsyncClientConn::Start(int fd, const std::string& host,
                                                                const ClientSettings& settings) {
  Result<std::unique_ptr<AsyncClientConn>> r;
  if (Error err = InitLibrary()) {
    r.err = err;
    return r;
  }
  const std::string name = settings.serverName.empty() ? host : settings.serverName;
  if (name.empty()) {
    r.err = Fail("no server name to verify");
    return r;
  }
  Result<CtxPtr> ctx = NewClientContext(settings);
  if (!ctx.ok()) {
    r.err = ctx.err;
    return r;
  }
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx.value.get()));
  if (!ssl) {
    r.err = Fail(TakeLibraryError("cannot create a session"));
    return r;
  }
  // Record buffers are given back whenever they are empty; a write that blocked may be retried
  // from a buffer that has moved, and a record may go out in parts.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (Error err = SetServerName(ssl.get(), name)) {
    r.err = err;
    return r;
  }
  // The socket BIO leaves the descriptor open when the session is freed.
  if (SSL_set_fd(ssl.get(), fd) != 1) {
    r.err = Fail(TakeLibraryError("cannot use the socket"));
    return r;
  }
  SSL_set_connect_state(ssl.get());
  r.value.reset(new AsyncClientConn(std::move(ctx.value), std::move(ssl), name));
  return r;
}

AsyncClientConn::~AsyncClientConn() = default;

AsyncClientConn::Step AsyncClientConn::Handshake() {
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
  broken_ = true;
  handshakeErr_ = ClientHandshakeError(ssl_.get(), code, sysErr, name_);
  ERR_clear_error();
  step.err = handshakeErr_;
  return step;
}

Result<size_t> AsyncClientConn::Read(char* buf, size_t n, Want* want) {
  *want = Want::kNothing;
  if (!established_) return {0, Fail("read: the handshake is not done")};
  if (broken_) return {0, Fail("read: the session has failed")};
  if (n == 0) return {0, Error()};
  return ReadStep(ssl_.get(), buf, n, want, &broken_);
}

Result<size_t> AsyncClientConn::Write(const char* buf, size_t n, Want* want) {
  *want = Want::kNothing;
  if (!established_) return {0, Fail("write: the handshake is not done")};
  if (broken_) return {0, Fail("write: the session has failed")};
  if (n == 0) return {0, Error()};
  return WriteStep(ssl_.get(), buf, n, want, &broken_);
}

bool AsyncClientConn::HasBuffered() const {
  return established_ && !broken_ && SSL_pending(ssl_.get()) > 0;
}

void AsyncClientConn::Close() {
  if (!established_ || broken_ || (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace hostagent::tls
