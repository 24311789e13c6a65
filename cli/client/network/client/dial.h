// Dialling a TCP server given as host:port, over IPv4 or IPv6, with the socket options the link
// wants: no-delay on, keep-alive probes after 15 s idle, every 15 s, given up after 9, and data
// left unacknowledged for as long (150 s) also ending the connection.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::client {

// A connected, close-on-exec socket, or an error such as
// "dial tcp 127.0.0.1:7071: connect: connection refused". The port must be decimal digits
// naming 0 to 65535 ("dial tcp 127.0.0.1:99999: address 99999: invalid port" otherwise).
Result<int> DialTCP(std::string_view addr);

}  // namespace hostagent::client
