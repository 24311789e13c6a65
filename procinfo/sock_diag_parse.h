// The requests of the socket listing over the kernel's sock_diag netlink interface, and the
// parser of the replies. A reply is a run of datagrams from a socket that anyone on the host
// might be talking to, so nothing in it is trusted: every length is checked against what holds
// it, every record against the request it answers, and anything out of place ends the reply as
// broken rather than being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "procinfo/net_table.h"

namespace hostagent::procinfo {

// What one request asks the kernel for. The parts of a namespace's socket tables, each read at
// most once per scan, and the one-socket lookup of a Unix-domain socket.
enum class DiagPart : uint8_t {
  kTcpListen,  // TCP sockets in LISTEN, IPv4 and IPv6 in one walk of the listening hash
  kUdp4,
  kUdp6,
  kUnix,       // every Unix-domain socket, with its name
  kTcpOther,   // TCP sockets in every other state a process's socket can be in, both families
  kUnixInode,  // the Unix-domain socket of one inode, with its name
  kUnixProbe,  // a dump of no Unix-domain socket: whether the kernel answers for them at all
  kTcpAll,     // every TCP socket of both families, those without an inode (TIME_WAIT) too
};

// A TCP or UDP socket of a reply. Addresses are in network byte order, as the text tables'
// decoder leaves them.
struct DiagInet {
  uint8_t family = 0;  // AF_INET or AF_INET6
  uint8_t state = 0;   // the kernel's TCP state number
  uint32_t inode = 0;
  RawAddr local;
  RawAddr remote;
};

// A Unix-domain socket of a reply. name holds the bytes of its address after the family (a
// leading NUL for an abstract name), a view into the datagram; hasName is false for a socket
// without an address.
struct DiagUnix {
  uint8_t type = 0;
  uint8_t state = 0;  // the kernel's number: 10 listening, 1 connected, 7 neither
  uint32_t inode = 0;
  bool hasName = false;
  std::string_view name;
};

// Receives the sockets of a reply, in the kernel's order. Sockets without an inode (time-wait
// and request sockets, orphans) are passed on only in the reply to kTcpAll.
class DiagSink {
 public:
  virtual ~DiagSink() = default;
  virtual void OnInet(const DiagInet& s) = 0;
  virtual void OnUnix(const DiagUnix& s) = 0;
};

// Where a reply stands after a datagram.
enum class DiagEnd : uint8_t {
  kMore,      // the reply goes on in the next datagram
  kDone,      // the reply is complete
  kNotFound,  // a one-socket lookup found no Unix-domain socket of that inode
  kRefused,   // an error before the first record: the kernel does not answer this request
  kBroken,    // anything else out of place: a cut or oversized message, an error part-way
};

// The progress of one reply across its datagrams.
struct DiagProgress {
  size_t records = 0;        // records seen, with or without an inode
  bool interrupted = false;  // the kernel flagged the dump as changed while it ran
  int error = 0;             // the kernel's error number of kRefused or an error part-way
  std::string why;           // what was wrong, for kRefused and kBroken
};

// Largest request: a netlink header and the largest request body.
inline constexpr size_t kDiagRequestMax = 128;

// Writes the request for `part` with sequence number seq into out (kDiagRequestMax bytes) and
// returns its length. inode is the socket of kUnixInode and is ignored otherwise.
size_t BuildDiagRequest(DiagPart part, uint32_t seq, uint32_t inode, uint8_t* out);

// Parses one datagram of the reply to the request for `part` sent with sequence number seq
// (inode as given to BuildDiagRequest), passing its sockets to sink. Returns kMore while the
// reply goes on.
DiagEnd ParseDiagDatagram(const uint8_t* data, size_t len, DiagPart part, uint32_t seq,
                          uint32_t inode, DiagProgress& progress, DiagSink& sink);

}  // namespace hostagent::procinfo
