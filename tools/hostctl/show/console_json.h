// The console's own JSON for the results it knows: the agent's answer decoded and written again
// in a shape fit for scripts, with lists that are never null and protocols named.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/protocol/records.h"

namespace hostagent::hostctl {

// "tcp", "tcp6", "udp", "udp6" or "unix" for a socket's address family and type as the scan
// reports them (2 or 10, 1 or 2; 1 for Unix), else "family<F>/type<T>".
std::string ProtoName(uint32_t family, uint32_t type);
// "stream", "dgram", "seqpacket", else "type<T>".
std::string SocketTypeName(uint32_t type);

// A scan result as {"processes":[...]}: each process with every member the agent sent, its
// "connections" a list ([] where the agent sent null), and each connection's family and type as
// "proto" and "type" names in place of their numbers:
// {"fd":3,"proto":"tcp6","type":"stream","localaddr":{...},"remoteaddr":{...},"status":"LISTEN"}.
std::string ScanResultJSON(const protocol::ScanResponse& r);

}  // namespace hostagent::hostctl
