// What the console runs on each connection it accepts: the plain socket, or a TLS session over
// it when the console serves TLS.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/rpc/transport/transport.h"
#include "pkg/tls/server.h"

namespace hostagent::hostctl {

// The TLS context of the certificate chain `cert`, its key `key` and the authorities a client
// certificate must lead to `clientCA` (empty: none asked for), built once before the console
// listens: nullptr when `cert` is empty (no --tls-cert). Errors name the file at fault ("tls:
// server key /k.pem is accessible by group or others (mode 0644); it must be 0600 or stricter").
Result<std::unique_ptr<tls::ServerContext>> LoadTLS(const std::string& cert, const std::string& key,
                                                    const std::string& clientCA);

// Turns the accepted socket `fd`, which it takes over whatever the outcome, into the byte stream
// the console's session reads: the socket itself without `tls`, else the session that a server
// handshake of at most `handshakeLimit` opens over it. `cancelFd` (-1: none) ends the handshake
// once readable (kind kCanceled).
Result<std::unique_ptr<rpc::Transport>> OpenAgentTransport(
    int fd, const tls::ServerContext* tls,
    std::chrono::milliseconds handshakeLimit = tls::kHandshakeTimeout, int cancelFd = -1);

}  // namespace hostagent::hostctl
