/*
 * Answers for one process on its own: a bad pid is an error, and a process without sockets gets an
 * empty list before any table is read.
 */
#include "procinfo/sockets.h"

#include "procinfo/root.h"
#include "procinfo/socket_fds.h"
#include "procinfo/socket_list.h"

namespace hostagent::procinfo {

Result<std::vector<SocketEntry>> ListProcessSockets(int32_t pid) {
  if (pid <= 0) return {{}, Error("list sockets: invalid pid " + std::to_string(pid))};
  const std::string root = ProcRoot();
  SocketFds fds = ReadSocketFds(root, pid);
  if (fds.empty()) return {};
  return ListFromTables(DefaultTableReader(), NetDir(root, pid), fds);
}

}  // namespace hostagent::procinfo
