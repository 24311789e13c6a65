// The client end of a TLS link: the settings the environment gives, and the handshake that
// turns a connected socket into an encrypted, verified byte stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/rpc/transport/transport.h"
#include "pkg/tls/handshake.h"

namespace hostagent::tls {

struct ClientSettings {
  std::string caFile;           // HOSTAGENT_TLS_CA: trusted instead of the system store
  std::string certFile;         // HOSTAGENT_TLS_CERT: client certificate chain, PEM
  std::string keyFile;          // HOSTAGENT_TLS_KEY: its private key, PEM, mode 0600 or stricter
  std::string serverName;       // HOSTAGENT_TLS_SERVER_NAME: verified and sent instead of the host
  std::string systemStoreRoot;  // tests only: where the system bundles are looked for
};

// The settings as the environment holds them now; unset and empty are alike.
ClientSettings ClientSettingsFromEnv();

// A client context for `settings`: TLS 1.2 or newer, the server's chain verified against the CA
// file, or the system's store when none is given, with the client's own chain and key if set.
Result<CtxPtr> NewClientContext(const ClientSettings& settings);

// Makes the session verify that the server's certificate names `name` (a DNS name among its
// names, an IP literal among its addresses) and send a DNS name as SNI.
Error SetServerName(SSL* ssl, const std::string& name);

// Why a client handshake step failed: "tls: certificate verify failed: ...",
// "tls: server name mismatch: expected NAME", or the library's or the system's reason.
Error ClientHandshakeError(SSL* ssl, int code, int sysErr, const std::string& name);

// Runs the client handshake over the connected socket `fd`, which it takes over whatever the
// outcome, for the server whose address names `host`. TLS 1.2 or newer; the server's chain must
// lead to a trusted authority and name the server (a DNS name in its names, an IP literal in its
// addresses); the name goes out as SNI. Errors read "tls: certificate verify failed: ...",
// "tls: server name mismatch: expected NAME", "tls: handshake timed out after 15s", ...
Result<std::unique_ptr<rpc::Transport>> Connect(
    int fd, const std::string& host, const ClientSettings& settings,
    std::chrono::milliseconds timeout = kHandshakeTimeout);

}  // namespace hostagent::tls
