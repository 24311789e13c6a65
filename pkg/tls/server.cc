/*
 * Builds a server context from certificate files and runs the accepting handshake over sockets
 * with it. ServerContext::Create prepares the settings once, and each Accept derives its own
 * session from them, drives it to an outcome and hands the session and socket to a Session. Failed
 * steps pass through AcceptError, which puts certificate problems ahead of general handshake
 * failures.
 */
#include "pkg/tls/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "pkg/timeutil/duration.h"
#include "pkg/tls/credentials.h"
#include "pkg/tls/library.h"
#include "pkg/tls/session.h"

namespace hostagent::tls {
namespace {

// Names this server's sessions; the library refuses to resume a verified session without one.
constexpr unsigned char kSessionContext[] = "hostagent";

}  // namespace

Error AcceptError(SSL* ssl, int code, int sysErr) {
  // This result is also X509_V_OK when the client sent no certificate, so that case is recognised
  // separately from the error queue.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Fail(std::string("client certificate verify failed: ") +
                X509_verify_cert_error_string(verify));
  }
  // Peeking leaves the entry queued, so TakeLibraryError can still take its text in either branch
  // below.
  unsigned long first = ERR_peek_error();
  if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    return Fail("no client certificate: " + TakeLibraryError(""));
  }
  return HandshakeFailure(code, sysErr, "client");
}

Result<std::unique_ptr<ServerContext>> ServerContext::Create(const ServerSettings& s) {
  Result<std::unique_ptr<ServerContext>> r;
  // Has to precede the first context, since creating one would initialise the library with its
  // default flags.
  if (Error err = InitLibrary()) {
    r.err = err;
    return r;
  }
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    r.err = Fail(TakeLibraryError("cannot create a context"));
    return r;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With SSL_OP_IGNORE_UNEXPECTED_EOF, a client that closes without the closing alert is read as
  // an ordinary end of stream.
  SSL_CTX_set_options(
      ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  // Lets a write that has to be retried pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Agents never resume a session: no cache, no tickets to send after each handshake.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  if (s.certFile.empty() || s.keyFile.empty()) {
    r.err = Fail("a server needs both a certificate and its key");
    return r;
  }
  if (Error err = UseCredentials(ctx.get(), s.certFile, s.keyFile, "server")) {
    r.err = err;
    return r;
  }
  const bool requireClient = !s.clientCAFile.empty();
  // Without a CA file the verify mode keeps its default, and the client is not asked for a
  // certificate.
  if (requireClient) {
    const std::string what = "client CA bundle " + s.clientCAFile + ": ";
    if (SSL_CTX_load_verify_locations(ctx.get(), s.clientCAFile.c_str(), nullptr) != 1) {
      r.err = Fail(what + TakeLibraryError("no certificates"));
      return r;
    }
    // The authorities' names go to the client, which picks its certificate by them.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.clientCAFile.c_str());
    if (names == nullptr) {
      r.err = Fail(what + TakeLibraryError("no certificates"));
      return r;
    }
    // The context takes ownership of the list, so it is not freed here.
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // SSL_VERIFY_PEER alone would let a client that sends no certificate through; the second flag
    // ends that handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx.get(), kMaxIntermediates);
  }
  r.value.reset(new ServerContext(std::move(ctx), requireClient));
  return r;
}

Result<std::unique_ptr<rpc::Transport>> Accept(int fd, const ServerContext& context,
                                               std::chrono::milliseconds timeout, int cancelFd) {
  Result<std::unique_ptr<rpc::Transport>> r;
  // Closes the socket on each failure path, because Accept owns it from the start. SSL_set_fd does
  // not pass ownership to the library, so freeing the session does not close it a second time. The
  // result is moved out because its unique_ptr cannot be copied.
  auto fail = [&](Error err) {
    ::close(fd);
    r.err = std::move(err);
    return std::move(r);
  };
  SslPtr ssl(SSL_new(context.native()));
  if (!ssl) return fail(Fail(TakeLibraryError("cannot create a session")));
  // Must come before the handshake: on a blocking socket a step could sit in a read, beyond the
  // reach of the timeout and cancelFd.
  if (Error err = SetNonBlocking(fd)) return fail(err);
  if (SSL_set_fd(ssl.get(), fd) != 1) return fail(Fail(TakeLibraryError("cannot use the socket")));
  HandshakeStep hs = DriveHandshake(ssl.get(), fd, SSL_accept, timeout, cancelFd);
  switch (hs.end) {
    case HandshakeStep::End::kDone:
      break;
    case HandshakeStep::End::kFailed:
      return fail(AcceptError(ssl.get(), hs.code, hs.sysErr));
    case HandshakeStep::End::kTimedOut:
      return fail(Fail("handshake timed out after " + timeutil::FormatDuration(timeout)));
    case HandshakeStep::End::kCanceled:
      // Built directly rather than through Fail, which has no way to set the kind that marks a
      // cancellation.
      return fail(Error("tls: handshake canceled", ErrorKind::kCanceled));
  }
  // From here the Session owns both the library session and the descriptor, and its destructor
  // releases them.
  r.value = std::make_unique<Session>(ssl.release(), fd);
  return r;
}

}  // namespace hostagent::tls
