// The resolver's answer for a TCP peer: every stream address of a host and a numeric port, in
// any family, as the dials of the agent's client and of the console's NATS link ask for them.
#pragma once

#include <netdb.h>

#include "pkg/errors/error.h"

namespace hostagent::ip {

// The addresses of `host` (null: the loopback ones) and `port`, which must be a number: a list
// to free with freeaddrinfo. Fails with the resolver's reason, or the system's where the
// resolver names a system error.
Result<addrinfo*> LookupTCP(const char* host, const char* port);

}  // namespace hostagent::ip
