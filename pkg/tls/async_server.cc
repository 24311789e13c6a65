#include "pkg/tls/async_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>

#include "pkg/tls/async_io.h"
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

// The verified certificate the client presented, or null.
X509* VerifiedPeer(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return nullptr;
  return cert;
}

}  // namespace

Result<std::unique_ptr<AsyncServerConn>> AsyncServerConn::Start(int fd, const ServerContext& ctx) {
  Result<std::unique_ptr<AsyncServerConn>> r;
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx.native()));
  if (!ssl) {
    r.err = Fail(TakeLibraryError("cannot create a session"));
    return r;
  }
  SSL_set_mode(ssl.get(), kMode);
  // The socket BIO leaves the descriptor open when the session is freed.
  if (SSL_set_fd(ssl.get(), fd) != 1) {
    r.err = Fail(TakeLibraryError("cannot use the socket"));
    return r;
  }
  SSL_set_accept_state(ssl.get());
  r.value.reset(new AsyncServerConn(std::move(ssl)));
  return r;
}

AsyncServerConn::~AsyncServerConn() = default;

Error AsyncServerConn::Broken(Error err) {
  broken_ = true;
  ERR_clear_error();
  return err;
}

AsyncServerConn::Step AsyncServerConn::Handshake() {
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
  switch (code) {
    case SSL_ERROR_WANT_READ:
      step.want = Want::kRead;
      return step;
    case SSL_ERROR_WANT_WRITE:
      step.want = Want::kWrite;
      return step;
    default:
      handshakeErr_ = Broken(AcceptError(ssl_.get(), code, sysErr));
      step.err = handshakeErr_;
      return step;
  }
}

std::string AsyncServerConn::PeerSubject() const {
  X509* cert = established_ ? VerifiedPeer(ssl_.get()) : nullptr;
  if (cert == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    ERR_clear_error();
    return "";
  }
  // RFC 2253 form escapes each control character (DEL too) and each byte of a non-ASCII one
  // as "\XX", and prints a field it cannot decode as hex: one printable ASCII line.
  std::string out;
  if (X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    if (len > 0) out.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::string AsyncServerConn::PeerFingerprint() const {
  X509* cert = established_ ? VerifiedPeer(ssl_.get()) : nullptr;
  if (cert == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

Result<size_t> AsyncServerConn::Read(char* buf, size_t n, Want* want) {
  *want = Want::kNothing;
  if (!established_) return {0, Fail("read: the handshake is not done")};
  if (broken_) return {0, Fail("read: the session has failed")};
  if (n == 0) return {0, Error()};
  return ReadStep(ssl_.get(), buf, n, want, &broken_);
}

Result<size_t> AsyncServerConn::Write(const char* buf, size_t n, Want* want) {
  *want = Want::kNothing;
  if (!established_) return {0, Fail("write: the handshake is not done")};
  if (broken_) return {0, Fail("write: the session has failed")};
  if (n == 0) return {0, Error()};
  return WriteStep(ssl_.get(), buf, n, want, &broken_);
}

bool AsyncServerConn::HasBuffered() const {
  // Without read-ahead the library reads a record's header and then exactly its body, so what
  // it holds beyond the socket is the decrypted rest of the current record.
  return established_ && !broken_ && SSL_pending(ssl_.get()) > 0;
}

void AsyncServerConn::Close() {
  if (!established_ || broken_ || (SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return;
  // The library holds the alert back while a record is half sent, rather than cutting into it.
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace hostagent::tls
