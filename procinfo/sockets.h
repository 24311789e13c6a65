// The open sockets of a process, read from its descriptor links and the socket tables of its
// network namespace under the process root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// Socket listing for many processes of one scan: the tables of each network namespace are read
// and parsed at most once, then dropped with this object. Each cached namespace is held open
// (one descriptor) until then, so that its number cannot pass to a namespace created meanwhile.
// Results equal ListProcessSockets.
class SocketScanner {
 public:
  // Reads a socket table line by line (see procinfo/net_table.h); replaceable for tests.
  using TableReader = std::function<Error(const std::string& path,
                                          const std::function<bool(std::string_view)>& onLine)>;

  SocketScanner();
  explicit SocketScanner(TableReader reader);
  ~SocketScanner();
  SocketScanner(const SocketScanner&) = delete;
  SocketScanner& operator=(const SocketScanner&) = delete;

  Result<std::vector<SocketEntry>> List(int32_t pid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostagent::procinfo
