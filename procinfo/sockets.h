// The open sockets of a process, read from its descriptor links and the socket tables of its
// network namespace under the process root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::procinfo {

struct SockAddr {
  std::string IP;
  uint32_t Port = 0;
};

struct SocketEntry {
  uint32_t Fd = 0;
  uint32_t Family = 0;  // 2 IPv4, 10 IPv6, 1 Unix domain
  uint32_t Type = 0;    // 1 stream, 2 datagram, 5 sequenced packet
  SockAddr Laddr;
  SockAddr Raddr;
  std::string Status;
};

// The sockets of one process (pid > 0). Reads the five tables of the process's own namespace.
// On failure the list is empty.
Result<std::vector<SocketEntry>> ListProcessSockets(int32_t pid);

}  // namespace hostagent::procinfo
