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

class AsyncServerConn {
 public:
  // Starts a server session on the accepted non-blocking socket `fd`, which it does NOT own
  // (the caller closes it after destroying this). Fails only when the library cannot allocate.
  static Result<std::unique_ptr<AsyncServerConn>> Start(int fd, const ServerContext& ctx);
  ~AsyncServerConn();  // frees the session; sends nothing
  AsyncServerConn(const AsyncServerConn&) = delete;
  AsyncServerConn& operator=(const AsyncServerConn&) = delete;

  // Drives the handshake; call again when the socket is ready for what it wants.
  // Done: err empty and want kNothing. In progress: want kRead/kWrite. Failed: err set with the
  // same texts the blocking Accept gives ("tls: client certificate verify failed: ...",
  // "tls: no client certificate: ...", "tls: handshake failed: ..."); later calls repeat it.
  struct Step {
    Want want = Want::kNothing;
    Error err;
  };
  Step Handshake();
  bool Established() const { return established_; }

  // After the handshake: the verified client certificate's subject as one line in RFC 2253
  // form, with control characters and non-ASCII bytes escaped as "\XX" (the text holds no byte
  // below 0x20 and no 0x7f), or "" when the peer sent none or it is not verified. Also its
  // SHA-256 fingerprint in lowercase hex ("" when none).
  std::string PeerSubject() const;
  std::string PeerFingerprint() const;

  // Reads decrypted bytes into buf (at most n). Returns the count (>0); or 0 with *want set when
  // it would block (kRead, or kWrite in the rare case the library needs to write first);
  // or an error: kind ErrorKind::kEndOfStream when the peer closed (close_notify or plain EOF),
  // other errors with a "tls: ..." text. n == 0 returns 0 with *want kNothing; before the
  // handshake is done, or after a failed read or write, it fails.
  Result<size_t> Read(char* buf, size_t n, Want* want);
  // Writes up to n bytes; returns how many were taken (may be fewer than n, commonly one record
  // of at most 16 KiB a call; 0 with *want set when blocked). A write that blocked holds a
  // record half sent: retry it with the same bytes first, no fewer than before, before writing
  // anything else; the buffer holding them may have moved. Errors read "tls: write: ...".
  Result<size_t> Write(const char* buf, size_t n, Want* want);
  // Bytes decrypted and buffered inside the library that a Read would return without the socket
  // becoming readable (an edge the event loop must not miss).
  bool HasBuffered() const;
  // Sends close_notify without waiting (best effort); after it, writes fail and reads go on to
  // the peer's own close. Does nothing before the handshake is done or after a failure.
  void Close();

  // The library's session, for diagnostics (version, cipher) and measurements.
  SSL* native() const { return ssl_.get(); }

 private:
  explicit AsyncServerConn(SslPtr ssl) : ssl_(std::move(ssl)) {}
  // Records `err` as the end of the session (the library must not be asked to send an alert
  // after a fatal error) and returns it.
  Error Broken(Error err);

  const SslPtr ssl_;
  bool established_ = false;
  bool broken_ = false;
  Error handshakeErr_;  // a failed handshake's error, repeated to later calls
};

}  // namespace hostagent::tls
