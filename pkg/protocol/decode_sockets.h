// The result of "socket.list" as the operator console reads it: every socket the agent listed,
// with the processes that hold it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::protocol {

struct ListedEnd {
  std::string ip;     // "ip": "" for a Unix socket
  uint32_t port = 0;  // "port"
};

struct ListedHolder {
  int32_t pid = 0;   // "pid"
  std::string name;  // "name"
  int64_t fd = -1;   // "fd"
};

struct ListedSocket {
  uint64_t netns = 0;                 // "netns"
  std::string proto;                  // "proto": "tcp", "tcp6", "udp", "udp6" or "unix"
  std::string type;                   // "type": "stream", "dgram" or "seqpacket"
  ListedEnd local;                    // "local"
  ListedEnd remote;                   // "remote"
  std::string path;                   // "path": a Unix socket's path, "@name" for an abstract one
  std::string state;                  // "state"
  uint64_t inode = 0;                 // "inode"
  std::vector<ListedHolder> holders;  // "holders": sorted by pid; empty when none is seen
};

struct SocketListing {
  std::vector<ListedSocket> sockets;  // "sockets"
};

// Decodes the result of "socket.list". Every member is checked for its type and range (a port
// above 65535 is refused); a missing or null member, list included, takes its empty value.
Result<SocketListing> DecodeSocketList(std::string_view json);

}  // namespace hostagent::protocol
