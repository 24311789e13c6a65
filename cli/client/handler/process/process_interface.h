// What a process scan needs to know about one process. Every operation that can fail still
// delivers its fallback value beside the error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "procinfo/socket_entry.h"

namespace hostagent::handler {

class ProcessInterface {
 public:
  virtual ~ProcessInterface() = default;

  // Percent of one CPU over the life of the process; 0 on failure.
  virtual Result<double> CPUPercent() = 0;
  // Arguments joined with single blanks; empty on failure.
  virtual Result<std::string> Cmdline() = 0;
  // The sockets of the process; none on failure.
  virtual Result<std::vector<procinfo::SocketEntry>> Connections() = 0;
  // Start time in milliseconds since the Unix epoch; 0 on failure.
  virtual Result<int64_t> CreateTime() = 0;
  // Path of the executable; empty on failure.
  virtual Result<std::string> Exe() = 0;
  virtual int32_t GetPid() = 0;
  // Resident memory as percent of total memory; 0 on failure.
  virtual Result<float> MemoryPercent() = 0;
  // Process name; empty on failure.
  virtual Result<std::string> Name() = 0;
  // Exactly one state word; one empty word on failure.
  virtual Result<std::vector<std::string>> Status() = 0;
};

}  // namespace hostagent::handler
