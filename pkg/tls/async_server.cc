#include "pkg/tls/async_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pkg/tls/async_io.h"
#include "pkg/tls/library.h"

namespace hostagent::tls {
namespace {

// The verified certificate the client presented, or null.
X509* VerifiedPeer(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return nullptr;
  return cert;
}

}  // namespace

Result<std::unique_ptr<AsyncServerConn>> AsyncServerConn::Start(int fd, const ServerContext& ctx) {
  Result<std::unique_ptr<AsyncServerConn>> r;
  Result<SslPtr> ssl = NewAsyncSession(ctx.native(), fd);
  if (!ssl.ok()) {
    r.err = ssl.err;
    return r;
  }
  SSL_set_accept_state(ssl.value.get());
  r.value.reset(new AsyncServerConn(std::move(ssl.value)));
  return r;
}

AsyncServerConn::~AsyncServerConn() = default;

Error AsyncServerConn::HandshakeError(int code, int sysErr) const {
  return AcceptError(native(), code, sysErr);
}

std::string AsyncServerConn::PeerSubject() const {
  X509* cert = Established() ? VerifiedPeer(native()) : nullptr;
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
  X509* cert = Established() ? VerifiedPeer(native()) : nullptr;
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

}  // namespace hostagent::tls
