// One open socket of a process as its listings report it.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace hostagent::procinfo
