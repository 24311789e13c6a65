/*
 * Makes the client end of TLS over a connected socket. Connect runs the whole path: context,
 * session, name to verify, handshake within the timeout and, under TLS 1.3, a short wait for a
 * refusal of the client certificate. NewClientContext, SetServerName and ClientHandshakeError also
 * serve the event-loop client, so both verify alike and fail with the same texts. SetServerName
 * has to run before the handshake, because the certificate is checked during it.
 */
#include "pkg/tls/client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "pkg/timeutil/duration.h"
#include "pkg/tls/credentials.h"
#include "pkg/tls/handshake.h"
#include "pkg/tls/library.h"
#include "pkg/tls/session.h"
#include "pkg/tls/trust_store.h"

namespace hostagent::tls {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<CtxPtr> NewClientContext(const ClientSettings& s) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {nullptr, Fail(TakeLibraryError("cannot create a context"))};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // On a client this makes a failed chain or name check abort the handshake instead of only being
  // recorded.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_verify_depth(ctx.get(), kMaxIntermediates);
  // A configured file replaces the system bundle; the two are not combined.
  std::string ca = s.caFile;
  if (ca.empty()) {
    ca = FindSystemBundle(s.systemStoreRoot);
    if (ca.empty()) {
      return {nullptr, Fail("no system trust store found (looked for /etc/ssl/certs/"
                            "ca-certificates.crt and the other usual bundles); set "
                            "HOSTAGENT_TLS_CA")};
    }
  }
  if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
    return {nullptr, Fail("trust store " + ca + ": " + TakeLibraryError("no certificates"))};
  }
  if (s.certFile.empty() != s.keyFile.empty()) {
    return {nullptr, Fail("HOSTAGENT_TLS_CERT and HOSTAGENT_TLS_KEY must be set together")};
  }
  if (!s.certFile.empty()) {
    if (Error err = UseCredentials(ctx.get(), s.certFile, s.keyFile, "client")) {
      return {nullptr, err};
    }
  }
  return {std::move(ctx), Error()};
}

Error ClientHandshakeError(SSL* ssl, int code, int sysErr, const std::string& name) {
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    // The verify result already tells the cause, so the queued library errors are dropped before a
    // later call can pick them up.
    ERR_clear_error();
    return Fail("server name mismatch: expected " + name);
  }
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
  }
  // A handshake that broke off before a certificate was judged, by a reset for instance, still has
  // X509_V_OK and ends up here.
  return HandshakeFailure(code, sysErr, "server");
}

Error SetServerName(SSL* ssl, const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIPLiteral(name)) {
    // An address is checked against the certificate's IP addresses; SNI carries names only.
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    return Error();
  }
  // Only the certificate's subjectAltName DNS entries count: a subject common name that looks
  // like the host is never taken in their place.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The first call sets the name the certificate must carry, the second the name sent to the
  // server as SNI.
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return Fail("invalid server name " + name);
  }
  return Error();
}

namespace {

// Under TLS 1.3 the client's handshake ends before the server has judged the client's
// certificate, so a refusal comes as the first record after it. When the server asked for a
// certificate, that record is awaited for up to this long before the link counts as made.
constexpr int kCertVerdictMillis = 1000;

// The library calls this when the server asks for a certificate. Returning 1 lets the handshake go
// on with whatever certificate the context holds, even none; 0 would fail it.
int NoteCertificateRequest(SSL*, void* arg) {
  *static_cast<bool*>(arg) = true;
  return 1;
}

// After a TLS 1.3 handshake in which the server asked for a certificate: the server's refusal,
// if it sends one within kCertVerdictMillis. Whatever else arrives stays buffered for the reader.
Error AwaitCertificateVerdict(SSL* ssl, int fd, bool sentCertificate) {
  // No input in time counts as no refusal; one that comes later is left to the reads that follow.
  if (!WaitSocket(fd, false, kCertVerdictMillis)) return Error();
  char byte;
  size_t got = 0;
  ERR_clear_error();
  // Peeking makes the library process the next record yet leaves application data in place for the
  // reader.
  int rc = SSL_peek_ex(ssl, &byte, 1, &got);
  int code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
  // Only a protocol failure, such as a fatal alert, counts as a refusal. Data, a need for more
  // input or a closed connection passes as success here.
  if (code != SSL_ERROR_SSL) {
    ERR_clear_error();
    return Error();
  }
  std::string why = TakeLibraryError("protocol error");
  return Fail(sentCertificate ? "the server refused the client certificate: " + why
                              : "the server requires a client certificate: " + why);
}

}  // namespace

ClientSettings ClientSettingsFromEnv() {
  ClientSettings s;
  s.caFile = Env("HOSTAGENT_TLS_CA");
  s.certFile = Env("HOSTAGENT_TLS_CERT");
  s.keyFile = Env("HOSTAGENT_TLS_KEY");
  s.serverName = Env("HOSTAGENT_TLS_SERVER_NAME");
  return s;
}

Result<std::unique_ptr<rpc::Transport>> Connect(int fd, const std::string& host,
                                                const ClientSettings& settings,
                                                std::chrono::milliseconds timeout) {
  Result<std::unique_ptr<rpc::Transport>> r;
  // Failing returns go through here and close fd, so after an error the caller must not close it
  // again.
  auto fail = [&](Error err) {
    ::close(fd);
    r.err = std::move(err);
    return std::move(r);
  };
  if (Error err = InitLibrary()) return fail(err);
  const std::string name = settings.serverName.empty() ? host : settings.serverName;
  if (name.empty()) return fail(Fail("no server name to verify; set HOSTAGENT_TLS_SERVER_NAME"));
  Result<CtxPtr> ctx = NewClientContext(settings);
  if (!ctx.ok()) return fail(ctx.err);

  SslPtr ssl(SSL_new(ctx.value.get()));
  if (!ssl) return fail(Fail(TakeLibraryError("cannot create a session")));
  if (Error err = SetServerName(ssl.get(), name)) return fail(err);
  if (Error err = SetNonBlocking(fd)) return fail(err);
  if (SSL_set_fd(ssl.get(), fd) != 1) return fail(Fail(TakeLibraryError("cannot use the socket")));
  bool certificateRequested = false;
  SSL_set_cert_cb(ssl.get(), NoteCertificateRequest, &certificateRequested);

  HandshakeStep hs = DriveHandshake(ssl.get(), fd, SSL_connect, timeout);
  if (hs.end == HandshakeStep::End::kFailed) {
    return fail(ClientHandshakeError(ssl.get(), hs.code, hs.sysErr, name));
  }
  if (hs.end != HandshakeStep::End::kDone) {
    return fail(Fail("handshake timed out after " + timeutil::FormatDuration(timeout)));
  }
  // Under TLS 1.2 a refusal already fails the handshake, so no wait is needed.
  if (certificateRequested && SSL_version(ssl.get()) >= TLS1_3_VERSION) {
    if (Error err = AwaitCertificateVerdict(ssl.get(), fd, !settings.certFile.empty())) {
      return fail(err);
    }
  }
  // The callback's argument points at a local variable, so it is detached before the session
  // outlives this call.
  SSL_set_cert_cb(ssl.get(), nullptr, nullptr);
  // The SSL object holds its own reference to the context, so `ctx` may go at return.
  r.value = std::make_unique<Session>(ssl.release(), fd);
  return r;
}

}  // namespace hostagent::tls
