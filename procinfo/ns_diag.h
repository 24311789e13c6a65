// Reading one network namespace's sockets over sock_diag for the processes of one scan. The
// tables come in five parts (TCP listeners, UDP over IPv4, Unix-domain, UDP over IPv6, the
// other TCP sockets); each is read at most once per scan, and only when a process has a socket
// that the parts read so far do not hold. So a process whose sockets are listeners, UDP and
// Unix-domain sockets never costs the walk of the kernel's established-connection hash, which
// is the dearest part whatever it holds.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "procinfo/ns_sockets.h"
#include "procinfo/sock_diag.h"
#include "procinfo/socket_entry.h"
#include "procinfo/socket_fds.h"

namespace hostagent::procinfo {

// At most this many Unix-domain sockets are looked up by inode in one namespace per scan; a
// lookup walks the namespace's Unix-domain sockets in the kernel, so beyond a few of them one
// dump costs less.
inline constexpr int kUnixLookups = 4;

class NsDiag {
 public:
  // Makes a channel into the namespace, or nullptr when there is none.
  using Opener = std::function<std::unique_ptr<DiagChannel>()>;

  struct Listing {
    bool ok = false;  // false: the namespace is to be read from its text tables from now on
    std::vector<SocketEntry> entries;
    bool broken = false;  // the kernel's reply was out of place (not merely refused)
    std::string why;      // what went wrong, when not ok
  };

  // The entries of the process whose socket descriptors are fds, with the parts of the tables
  // kept in ns. A channel is opened only when a part has to be read, and closed before the
  // call returns. A Unix-domain socket is looked up by its inode instead of a dump of the part
  // when the process has at most kUnixLookups sockets left and no more than one of them turns
  // out to be a Unix-domain socket (so that the tables' order among them does not matter).
  // keep, when given, holds (ascending) every inode that any process of this namespace listed
  // in the scan may hold: the parts read keep only those sockets.
  Listing List(const SocketFds& fds, NsSockets& ns, const Opener& open,
               const std::vector<uint64_t>* keep = nullptr);

 private:
  class Pass;

  std::bitset<5> read_;  // the parts read, by DiagPart
  int lookupsLeft_ = kUnixLookups;
  bool unixAnswers_ = false;  // a lookup found a socket: a lookup that finds none is an answer
  uint32_t seq_ = 0;
};

}  // namespace hostagent::procinfo
