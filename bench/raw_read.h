// The raw-read limit of a scan: the files a full scan needs, opened, read whole and closed, with
// nothing parsed. A scan cannot be faster than this on the same machine.
#pragma once

#include <cstddef>
#include <string>

namespace hostagent::bench {

struct RawReadCount {
  size_t processes = 0;   // numeric entries of the root that were read
  size_t namespaces = 0;  // times the five tables were read
  size_t bytes = 0;       // bytes read in total
};

struct RawReadMode {
  // true: every file is opened by its full path (root/pid/stat, ...), as a reader that keeps
  // no directory open does; false: relative to one open descriptor of root/pid.
  bool byPath = false;
  // true: the five tables are read for every socket-holding process, not once per namespace.
  bool tablesPerProcess = false;
};

// One pass over the process root: list it; for every process read stat, status, cmdline and
// statm, read the exe link, list the fd directory and read each of its links; for each network
// namespace that a socket-holding process belongs to (told apart by one stat of <pid>/ns/net)
// read tcp, tcp6, udp, udp6 and unix under that process's net/ once. The only look at the
// contents is whether a link target begins with "socket:[".
RawReadCount RawRead(const std::string& root, RawReadMode mode);

}  // namespace hostagent::bench
