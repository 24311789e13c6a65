// The session both ends of a TLS link for an event loop share: a session over a non-blocking
// socket whose every call returns at once with what the socket must be ready for next. The
// client (async_client.h) and the server (async_server.h) start it and name a failed handshake
// in their own words; the handshake's steps, the reads, the writes and the close are this one.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/tls/handshake.h"

namespace hostagent::tls {

// What a non-blocking step needs before it can go on.
enum class Want { kNothing, kRead, kWrite };

// A new session of `ctx` on the socket `fd`, which it does NOT own (the socket BIO leaves the
// descriptor open when the session is freed), with the modes both ends use: record buffers
// released whenever they are empty, and a write that blocked retried from a buffer that may
// have moved, a record going out in parts.
Result<SslPtr> NewAsyncSession(SSL_CTX* ctx, int fd);

class AsyncSession {
 public:
  virtual ~AsyncSession();  // frees the session; sends nothing
  AsyncSession(const AsyncSession&) = delete;
  AsyncSession& operator=(const AsyncSession&) = delete;

  // Drives the handshake; call again when the socket is ready for what it wants.
  // Done: err empty and want kNothing. In progress: want kRead/kWrite. Failed: err set with the
  // end's own text (see Start of each); later calls repeat it.
  struct Step {
    Want want = Want::kNothing;
    Error err;
  };
  Step Handshake();
  bool Established() const { return established_; }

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

 protected:
  explicit AsyncSession(SslPtr ssl) : ssl_(std::move(ssl)) {}
  // Why a handshake step failed with SSL_get_error's `code` and errno `sysErr`, in this end's
  // words; takes the library's queued errors.
  virtual Error HandshakeError(int code, int sysErr) const = 0;

 private:
  const SslPtr ssl_;
  bool established_ = false;
  bool broken_ = false;
  Error handshakeErr_;  // a failed handshake's error, repeated to later calls
};

}  // namespace hostagent::tls
