// The server end of a TLS link for an event loop: a session over an accepted non-blocking socket
// whose every call returns at once, saying what the socket must be ready for before the next
// call can go on. One thread drives a connection; nothing here waits or locks.
//
// Driving it:
//  - Handshake() until it is done or fails, waiting for what each step wants.
//  - Then Read() and Write(). A Read() that fills its buffer may leave decrypted bytes behind
//    that no readiness event will announce: while HasBuffered() is true, read again without
//    waiting. After the handshake, try a Read() before waiting too: the client's first bytes
//    may have come with its last handshake message, whose edge the handshake used up.
//  - A want of kWrite from Read() (or kRead from Write()) means the library must move the other
//    way first; retry the same call when the socket is ready for what was wanted.
//  - A write toward a peer that has gone raises SIGPIPE; the process must ignore the signal.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/tls/async_io.h"
#include "pkg/tls/handshake.h"
#include "pkg/tls/server.h"

namespace hostagent::tls {

class AsyncServerConn : public AsyncSession {
 public:
  // Starts a server session on the accepted non-blocking socket `fd`, which it does NOT own
  // (the caller closes it after destroying this). Fails only when the library cannot allocate.
  // A failed handshake reads as the blocking Accept's texts ("tls: client certificate verify
  // failed: ...", "tls: no client certificate: ...", "tls: handshake failed: ...").
  static Result<std::unique_ptr<AsyncServerConn>> Start(int fd, const ServerContext& ctx);
  ~AsyncServerConn() override;

  // After the handshake: the verified client certificate's subject as one line in RFC 2253
  // form, with control characters and non-ASCII bytes escaped as "\XX" (the text holds no byte
  // below 0x20 and no 0x7f), or "" when the peer sent none or it is not verified. Also its
  // SHA-256 fingerprint in lowercase hex ("" when none).
  std::string PeerSubject() const;
  std::string PeerFingerprint() const;

 private:
  explicit AsyncServerConn(SslPtr ssl) : AsyncSession(std::move(ssl)) {}
  Error HandshakeError(int code, int sysErr) const override;
};

}  // namespace hostagent::tls
