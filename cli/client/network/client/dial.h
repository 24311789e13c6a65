// Dialling a TCP server given as host:port, over IPv4 or IPv6, with the socket options the link
// wants: no-delay on, keep-alive probes after 15 s idle, every 15 s, given up after 9, and data
// left unacknowledged for as long (150 s) also ending the connection.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/rpc/transport/transport.h"

namespace hostagent::client {

// Longest wait for one address to accept a connection before the next is tried.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(5);

// A connected, close-on-exec socket, or an error such as
// "dial tcp 127.0.0.1:7071: connect: connection refused". The port must be decimal digits
// naming 0 to 65535 ("dial tcp 127.0.0.1:99999: address 99999: invalid port" otherwise).
// A name that resolves to several addresses (several hubs behind one name) has each tried in
// the resolver's order, each for at most `perAddress`, until one connects; the error is then
// the last address's.
Result<int> DialTCP(std::string_view addr, std::chrono::milliseconds perAddress = kConnectTimeout);

// The dial over an already resolved list: each entry in turn, each for at most `perAddress`
// ("dial tcp 10.0.0.1:7071: connect: timed out after 5s"), the first that connects winning.
Result<int> DialEach(const addrinfo* list, std::chrono::milliseconds perAddress);

// The server address as the operator wrote it. "tls://host:port" asks for a TLS session over the
// TCP link to host:port; anything else, "host:port", "[v6]:port" or a bad address alike, is a
// plain link to that address as written.
struct ServerAddress {
  bool tls = false;
  std::string hostPort;
};
ServerAddress ParseServerAddress(std::string_view addr);

// Dials the server at `addr`, read as ParseServerAddress reads it; for a TLS address, then runs
// the client handshake with the settings the environment holds now. A failed handshake closes
// the socket and reads "tls: ...".
Result<std::unique_ptr<rpc::Transport>> DialServer(std::string_view addr);

}  // namespace hostagent::client
