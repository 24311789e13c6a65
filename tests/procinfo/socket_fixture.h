// Socket entries shown as text for readable comparisons. The fake process root the socket tests
// write their fd links and tables into is tests/support/fake_proc_tree.h.
#pragma once

#include <string>
#include <vector>

#include "procinfo/socket_entry.h"

namespace hostagent::procinfo::testing {

// One entry as "fd family type laddr:port raddr:port status" for readable comparisons.
inline std::string Show(const SocketEntry& e) {
  return std::to_string(e.Fd) + " " + std::to_string(e.Family) + " " + std::to_string(e.Type) +
         " " + e.Laddr.IP + "|" + std::to_string(e.Laddr.Port) + " " + e.Raddr.IP + "|" +
         std::to_string(e.Raddr.Port) + " " + e.Status;
}

inline std::vector<std::string> Show(const std::vector<SocketEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(Show(e));
  return out;
}

}  // namespace hostagent::procinfo::testing
