// Host sockets shown as text for readable comparisons.
#pragma once

#include <string>
#include <vector>

#include "procinfo/host_sockets.h"

namespace hostagent::procinfo::testing {

inline const char* const kProto[] = {"tcp", "tcp6", "udp", "udp6", "unix"};

// One socket as "proto type local remote path|state|inode|holders" for readable comparisons.
inline std::string Show(const HostSocket& s) {
  std::string out = kProto[static_cast<size_t>(s.kind)];
  out += " " + std::to_string(s.type);
  if (s.kind != TableKind::kUnix) {
    out += " " + RealAddrText(s.local) + ":" + std::to_string(s.local.port);
    out += " " + RealAddrText(s.remote) + ":" + std::to_string(s.remote.port);
  } else {
    out += " [" + s.path + "]";
  }
  out += " " + std::string(s.state) + " " + std::to_string(s.inode);
  for (const SocketHolder& h : s.holders) {
    out += " " + std::to_string(h.pid) + "/" + std::to_string(h.fd);
  }
  return out;
}

inline std::vector<std::string> ShowAll(const HostSockets& all) {
  std::vector<std::string> out;
  for (const HostSocket& s : all.sockets) out.push_back(Show(s));
  return out;
}

}  // namespace hostagent::procinfo::testing
