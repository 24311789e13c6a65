// Channels to the kernel's sock_diag interface of one network namespace, where they come from,
// and the loop that runs one request over a channel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "procinfo/sock_diag_parse.h"

namespace hostagent::procinfo {

// A netlink socket of the sock_diag family. It answers for the network namespace it was made
// in, whatever namespace its user is in later. Replaceable for tests.
class DiagChannel {
 public:
  virtual ~DiagChannel() = default;

  struct Received {
    size_t length = 0;  // the datagram's whole length; above the buffer's size when cut
    int error = 0;      // an errno value when nothing was received
  };

  // Sends one request; 0, or an errno value.
  virtual int Send(const uint8_t* data, size_t len) = 0;
  // Receives one datagram from the kernel into buf.
  virtual Received Receive(uint8_t* buf, size_t cap) = 0;
};

// Where a scan gets its channels. Replaceable for tests.
class DiagSource {
 public:
  virtual ~DiagSource() = default;
  // A channel into the network namespace that nsFd holds open, which was found as
  // <root>/<pid>/ns/net; nullptr when that namespace is to be read from its text tables.
  virtual std::unique_ptr<DiagChannel> Open(const std::string& root, int nsFd) = 0;
};

// The kernel's channels, for the real /proc of the agent's own mount and PID namespaces only
// (any other process root is read as text). For the network namespace of the calling thread
// the socket is made right there; for any other one, a thread of its own enters the namespace
// (setns), makes the socket and ends, so no thread of the agent is ever left in a foreign
// namespace. nullptr where the kernel refuses any of it (no sock_diag, no right to enter).
std::shared_ptr<DiagSource> KernelDiagSource();

// Whether root is the process file system of this process's PID namespace, mounted where this
// process sees it: a proc file system whose "self" names this process.
bool IsOwnProcRoot(const std::string& root);

// Bytes of one receive: the kernel fills a dump's datagrams up to 32 KiB.
inline constexpr size_t kDiagBufferSize = size_t{32} << 10;

struct DiagOutcome {
  DiagEnd end = DiagEnd::kBroken;
  DiagProgress progress;
};

// Sends the request for `part` (inode for kUnixInode) with sequence number seq and passes the
// sockets of the reply to sink, until the reply ends. buffer is resized to kDiagBufferSize. A
// datagram cut by the buffer, a failed send or receive, or a reply larger than kTableMax in all
// ends it as kBroken.
DiagOutcome RunDiagQuery(DiagChannel& channel, DiagPart part, uint32_t inode, uint32_t seq,
                         std::vector<uint8_t>& buffer, DiagSink& sink);

}  // namespace hostagent::procinfo
