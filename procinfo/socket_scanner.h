// Socket listing for the many processes of one scan: the sockets of each network namespace are
// read at most once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/errors/error.h"
#include "procinfo/net_table.h"
#include "procinfo/sock_diag.h"
#include "procinfo/socket_entry.h"

namespace hostagent::procinfo {

// Lists the sockets of processes, reading each network namespace's sockets at most once and
// dropping them with this object. Each namespace met is held open (one descriptor) until then,
// so that its number cannot pass to a namespace created meanwhile. Results equal
// ListProcessSockets.
//
// A namespace is read over sock_diag where the DiagSource gives a channel into it, part by part
// as its processes need them (ns_diag.h); otherwise, and from the moment a sock_diag reply is
// refused or out of place, from its five text tables, read whole. A reply out of place is
// logged, once per namespace. Which source served is never seen in the results.
class SocketScanner {
 public:
  // The text tables through the real files, sock_diag through the kernel (KernelDiagSource).
  SocketScanner();
  explicit SocketScanner(TableReader reader);
  // A null diag reads every namespace from its text tables.
  SocketScanner(TableReader reader, std::shared_ptr<DiagSource> diag);
  ~SocketScanner();
  SocketScanner(const SocketScanner&) = delete;
  SocketScanner& operator=(const SocketScanner&) = delete;

  Result<std::vector<SocketEntry>> List(int32_t pid);

  // Tells the scanner that it will list none but these processes (a scan by PIDs): of each
  // namespace read over sock_diag it then keeps only their sockets, which it learns from their
  // descriptors when it first reads a namespace. A process listed all the same reads its own
  // text tables.
  void ListOnly(std::vector<int32_t> pids);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostagent::procinfo
