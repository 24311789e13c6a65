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

class AsyncClientConn {
 public:
  // Starts a client session on the connected non-blocking socket `fd`, which it does NOT own,
  // for the server that `host` names (settings.serverName, when set, is verified instead).
  // Fails when the settings cannot be loaded (a CA file that holds no certificate, a key others
  // may read) or the name cannot be used.
  static Result<std::unique_ptr<AsyncClientConn>> Start(int fd, const std::string& host,
                                                        const ClientSettings& settings);
  ~AsyncClientConn();  // frees the session; sends nothing
  AsyncClientConn(const AsyncClientConn&) = delete;
  AsyncClientConn& operator=(const AsyncClientConn&) = delete;

  struct Step {
    Want want = Want::kNothing;
    Error err;
  };
  // Drives the handshake; call again when the socket is ready for what it wants. Done: err
  // empty and want kNothing. Failed: the blocking Connect's texts ("tls: certificate verify
  // failed: ...", "tls: server name mismatch: expected NAME"); later calls repeat it.
  Step Handshake();
  bool Established() const { return established_; }

  // As AsyncServerConn's Read, Write and HasBuffered.
  Result<size_t> Read(char* buf, size_t n, Want* want);
  Result<size_t> Write(const char* buf, size_t n, Want* want);
  bool HasBuffered() const;
  // Sends close_notify without waiting (best effort).
  void Close();

 private:
  AsyncClientConn(CtxPtr ctx, SslPtr ssl, std::string name)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), name_(std::move(name)) {}

  const CtxPtr ctx_;
  const SslPtr ssl_;
  const std::string name_;
  bool established_ = false;
  bool broken_ = false;
  Error handshakeErr_;
};

}  // namespace hostagent::tls
