// The server end of a TLS link: a context built once from the certificate files, and the
// handshake that turns each accepted socket into an encrypted byte stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/rpc/transport/transport.h"
#include "pkg/tls/handshake.h"

namespace hostagent::tls {

struct ServerSettings {
  std::string certFile;      // the server's certificate chain, PEM, leaf first
  std::string keyFile;       // its private key, PEM, mode 0600 or stricter
  std::string clientCAFile;  // when set: a client certificate leading to one of these is required
};

// The configured library context; safe to share between threads accepting at once.
class ServerContext {
 public:
  // Loads and checks the files. Errors read "tls: server certificate /c.pem: ...", "tls: server
  // key /k.pem is accessible by group or others (mode 0644); ...", "tls: client CA bundle
  // /ca.pem: ...".
  static Result<std::unique_ptr<ServerContext>> Create(const ServerSettings& settings);
  ~ServerContext() = default;
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  bool requiresClientCertificate() const { return requireClient_; }
  SSL_CTX* native() const { return ctx_.get(); }

 private:
  ServerContext(CtxPtr ctx, bool requireClient)
      : ctx_(std::move(ctx)), requireClient_(requireClient) {}

  const CtxPtr ctx_;
  const bool requireClient_;
};

// Runs the server handshake over the accepted socket `fd`, which it takes over whatever the
// outcome: TLS 1.2 or newer, and with a client CA a verified client certificate. Gives up after
// `timeout`, or at once (kind kCanceled) when `cancelFd`, if not -1, becomes readable. Errors
// read "tls: handshake timed out after 15s", "tls: client certificate verify failed: ...",
// "tls: no client certificate: ...", "tls: handshake failed: wrong version number", ...
Result<std::unique_ptr<rpc::Transport>> Accept(
    int fd, const ServerContext& context, std::chrono::milliseconds timeout = kHandshakeTimeout,
    int cancelFd = -1);

// Why a server handshake step on `ssl` failed, given SSL_get_error's `code` for it and errno
// right after it: from the verification of the client's certificate and the library's error
// queue, which it clears. Every server end words its failures through this, so the blocking
// Accept and the event loop's connections read alike.
Error AcceptError(SSL* ssl, int code, int sysErr);

}  // namespace hostagent::tls
