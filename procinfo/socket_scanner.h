// Socket listing for the many processes of one scan: the tables of each network namespace are
// read and parsed at most once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/errors/error.h"
#include "procinfo/net_table.h"
#include "procinfo/sockets.h"

namespace hostagent::procinfo {

// The tables of each network namespace are read and parsed at most once, then dropped with this
// object. Each cached namespace is held open (one descriptor) until then, so that its number
// cannot pass to a namespace created meanwhile. Results equal ListProcessSockets.
class SocketScanner {
 public:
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
