/*
 * Chooses between plain sockets and TLS by whether a certificate was configured: LoadTLS makes the
 * context or null, and OpenAgentTransport takes null to mean plain.
 */
#include "tools/hostctl/link/agent_link.h"

namespace hostagent::hostctl {

Result<std::unique_ptr<tls::ServerContext>> LoadTLS(const std::string& cert, const std::string& key,
                                                    const std::string& clientCA) {
  // Null without an error is a valid outcome; key and clientCA are then ignored.
  if (cert.empty()) return {nullptr, Error()};
  return tls::ServerContext::Create(tls::ServerSettings{cert, key, clientCA});
}

Result<std::unique_ptr<rpc::Transport>> OpenAgentTransport(int fd, const tls::ServerContext* tls,
                                                           std::chrono::milliseconds handshakeLimit,
                                                           int cancelFd) {
  // No handshake here, so handshakeLimit and cancelFd have no effect.
  if (tls == nullptr) return {std::make_unique<rpc::SocketTransport>(fd), Error()};
  return tls::Accept(fd, *tls, handshakeLimit, cancelFd);
}

}  // namespace hostagent::hostctl
