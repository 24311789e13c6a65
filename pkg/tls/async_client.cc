/*
 * Sets up a client TLS session for an event loop: Start builds a context from the settings, a
 * session on it and the name to verify, and leaves the handshake to later calls. A failing step
 * ends Start with its error, and the descriptor stays open for the caller.
 */
#include "pkg/tls/async_client.h"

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
  Result<SslPtr> ssl = NewAsyncSession(ctx.value.get(), fd);
  if (!ssl.ok()) {
    r.err = ssl.err;
    return r;
  }
  if (Error err = SetServerName(ssl.value.get(), name)) {
    r.err = err;
    return r;
  }
  // Handshake() calls SSL_do_handshake, which needs the client role chosen beforehand.
  SSL_set_connect_state(ssl.value.get());
  r.value.reset(new AsyncClientConn(std::move(ctx.value), std::move(ssl.value), name));
  return r;
}

AsyncClientConn::~AsyncClientConn() = default;

Error AsyncClientConn::HandshakeError(int code, int sysErr) const {
  return ClientHandshakeError(native(), code, sysErr, name_);
}

}  // namespace hostagent::tls
