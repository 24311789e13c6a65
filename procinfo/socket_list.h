// Building the socket list of one process from its descriptors and parsed table lines; shared
// by the single-process listing and the per-scan scanner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "procinfo/net_table.h"
#include "procinfo/socket_entry.h"
#include "procinfo/socket_fds.h"

namespace hostagent::procinfo {

// The entry of a TCP or UDP line held under descriptor fd.
SocketEntry InetEntry(uint32_t fd, const TableDef& def, const InetLine& line);

// One entry per descriptor of a Unix-domain socket, appended in descriptor order.
void AppendUnixEntries(const std::vector<uint32_t>& fds, uint32_t type, std::string_view path,
                       std::vector<SocketEntry>& out);

// Drops every entry whose (Type, Laddr, Raddr, Status) equals that of an earlier entry.
void RemoveRepeats(std::vector<SocketEntry>& entries);

// root/<pid>/net
std::string NetDir(const std::string& root, int32_t pid);

// Reads the tables under netDir and lists the sockets of fds, as ListProcessSockets does.
Result<std::vector<SocketEntry>> ListFromTables(const TableReader& reader,
                                                const std::string& netDir, const SocketFds& fds);

}  // namespace hostagent::procinfo
