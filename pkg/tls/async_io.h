// The reads and writes of a TLS session on a non-blocking socket, as both ends of a link for an
// event loop make them: each returns at once with what the socket must be ready for next.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "pkg/errors/error.h"

namespace hostagent::tls {

// What a non-blocking step needs before it can go on.
enum class Want { kNothing, kRead, kWrite };

// One SSL_read_ex of at most n bytes: the count (>0); or 0 with *want set when it would block;
// or an error: kind kEndOfStream when the peer closed, else "tls: read: ...", after which
// *broken is set (the library must not be asked for more on this session).
Result<size_t> ReadStep(SSL* ssl, char* buf, size_t n, Want* want, bool* broken);
// One SSL_write_ex of at most n bytes: how many it took, or 0 with *want set when it would
// block, or "tls: write: ..." with *broken set.
Result<size_t> WriteStep(SSL* ssl, const char* buf, size_t n, Want* want, bool* broken);

}  // namespace hostagent::tls
