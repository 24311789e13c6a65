// The open sockets of one process, read from its descriptor links and the socket tables of its
// network namespace under the process root.
#pragma once

#include <cstdint>
#include <vector>

#include "pkg/errors/error.h"
#include "procinfo/socket_entry.h"

namespace hostagent::procinfo {

// The sockets of one process (pid > 0). Reads the five tables of the process's own namespace.
// On failure the list is empty.
Result<std::vector<SocketEntry>> ListProcessSockets(int32_t pid);

}  // namespace hostagent::procinfo
