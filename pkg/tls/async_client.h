// The client end of a TLS link for an event loop: a session over a connected non-blocking
// socket whose every call returns at once, saying what the socket must be ready for before the
// next call can go on. It is driven as AsyncServerConn is (see async_server.h): Handshake()
// until done, then Read() and Write(), reading again without waiting while HasBuffered().
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/tls/async_io.h"
#include "pkg/tls/client.h"
#include "pkg/tls/handshake.h"

namespace hostagent::tls {

class AsyncClientConn : public AsyncSession {
 public:
  // Starts a client session on the connected non-blocking socket `fd`, which it does NOT own,
  // for the server that `host` names (settings.serverName, when set, is verified instead).
  // Fails when the settings cannot be loaded (a CA file that holds no certificate, a key others
  // may read) or the name cannot be used. A failed handshake reads as the blocking Connect's
  // texts ("tls: certificate verify failed: ...", "tls: server name mismatch: expected NAME").
  static Result<std::unique_ptr<AsyncClientConn>> Start(int fd, const std::string& host,
                                                        const ClientSettings& settings);
  ~AsyncClientConn() override;

 private:
  AsyncClientConn(CtxPtr ctx, SslPtr ssl, std::string name)
      : AsyncSession(std::move(ssl)), ctx_(std::move(ctx)), name_(std::move(name)) {}
  Error HandshakeError(int code, int sysErr) const override;

  const CtxPtr ctx_;
  const std::string name_;
};

}  // namespace hostagent::tls
