// Every socket of the host with the processes that hold it: each network namespace that a
// visible process is in is read once, and each socket keeps its real addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "procinfo/net_table.h"
#include "procinfo/sock_diag.h"

namespace hostagent::procinfo {

// A process holding a socket, under its lowest descriptor for it.
struct SocketHolder {
  int32_t pid = 0;
  uint32_t fd = 0;
};

struct HostSocket {
  uint64_t netns = 0;  // inode of the network namespace; 0 when it could not be known
  TableKind kind = TableKind::kTcp;
  uint32_t type = 0;  // 1 stream, 2 datagram, 5 sequenced packet
  RawAddr local;      // TCP and UDP only
  RawAddr remote;
  std::string path;  // Unix domain only: the file name, or "@" and an abstract name; may be ""
  // TCP: the state word ("" outside the known states). UDP: "ESTABLISHED" when connected, else
  // "NONE". Unix domain: "LISTEN", "ESTABLISHED" or "NONE". Static storage.
  std::string_view state;
  uint64_t inode = 0;  // 0 for a socket without one (TIME_WAIT, a pending connection)
  std::vector<SocketHolder> holders;  // ascending pid
};

struct HostSockets {
  // By netns, then kind, then local port, then inode; ties in the order read.
  std::vector<HostSocket> sockets;
  // The namespaces that could not be read, one line each ("<net dir>: <why>").
  std::vector<std::string> skipped;
};

// The address as the kernel holds it: dotted IPv4; IPv6 in RFC 5952 form, an IPv4-mapped one
// as "::ffff:" and the dotted IPv4 address.
std::string RealAddrText(const RawAddr& a);

// Lists the processes under the process root (ProcRoot), reads the socket descriptors of each
// and groups the processes by network namespace (<root>/<pid>/ns/net). Each namespace is read
// once, through one of its processes: over sock_diag where `diag` gives a channel into it,
// else (and from the moment a reply is refused or out of place) from that process's five text
// tables, with the same bounds and the same skip of repeated (forged) Unix-domain lines as a
// scan. Fails only when the process root cannot be listed. A null reader reads the real files;
// a null diag reads every namespace as text.
Result<HostSockets> ListHostSockets(TableReader reader, std::shared_ptr<DiagSource> diag);
// The real files, and sock_diag through the kernel.
Result<HostSockets> ListHostSockets();

}  // namespace hostagent::procinfo
