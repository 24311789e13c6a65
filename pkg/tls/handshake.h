// What the two ends of a handshake share: the library's handles, the socket made non-blocking,
// and the loop that drives a handshake step against a deadline.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::tls {

// Longest a handshake may take, at either end, before the connection is given up.
inline constexpr std::chrono::milliseconds kHandshakeTimeout = std::chrono::seconds(15);

// Most intermediate certificates accepted between the peer's certificate and a trusted root.
// Real chains hold one to three; the library's default of 100 would let a peer make every
// handshake verify a hundred signatures.
inline constexpr int kMaxIntermediates = 8;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// "tls: " + why.
Error Fail(const std::string& why);

// Why a handshake step failed once the peer's certificate, if any, has passed: the library's
// reason, else the system's, else that the peer (`peer` names it: "server" or "client") closed
// the connection. Takes the calling thread's queued library errors.
Error HandshakeFailure(int code, int sysErr, std::string_view peer);

// Sets O_NONBLOCK on `fd`.
Error SetNonBlocking(int fd);

struct HandshakeStep {
  enum class End { kDone, kFailed, kTimedOut, kCanceled };
  End end = End::kDone;
  int code = 0;    // kFailed: SSL_get_error's code for the failed step
  int sysErr = 0;  // kFailed: errno right after it
};

// Runs `step` (SSL_connect or SSL_accept) on `ssl`, whose socket `fd` is non-blocking, until it
// completes, fails, `timeout` passes, or `cancelFd` (when not -1) becomes readable. On kFailed
// the library's error queue still holds the reason.
HandshakeStep DriveHandshake(SSL* ssl, int fd, int (*step)(SSL*), std::chrono::milliseconds timeout,
                             int cancelFd = -1);

}  // namespace hostagent::tls
