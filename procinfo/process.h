// One process of the host as read from the process file system, and the listing of all of them.
// Every operation reads its files afresh (under HOST_PROC at the time of the call) except the
// three cached values of a record: the name, the state word and the create time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "procinfo/proc_parse.h"
#include "procinfo/sockets.h"

namespace hostagent::procinfo {

// Takes the system's page size; call once at program start, before any thread runs. Without
// it the page size is asked for on first use.
void Init();
// The page size in bytes.
uint64_t PageSize();

// The wall clock as nanoseconds since the Unix epoch.
using WallClock = std::function<int64_t()>;
int64_t SystemNowNanos();

// What the processes of one listing share while a scan reads them: the boot time and the total
// memory, each read at most once, and a socket scanner that reads each network namespace's
// tables at most once. Dropped with the last record of the listing, so nothing outlives the scan.
class ScanSession {
 public:
  explicit ScanSession(WallClock clock = SystemNowNanos);
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  int64_t NowNanos() const { return clock_(); }
  // The boot time; read on first use and kept for the session.
  Result<int64_t> BootTime();
  // Total memory in bytes as MemoryPercent takes it; read on first use and kept for the session.
  Result<uint64_t> MemTotal();
  Result<std::vector<SocketEntry>> Sockets(int32_t pid);

 private:
  std::mutex mu_;
  WallClock clock_;
  std::optional<Result<int64_t>> bootTime_;   // guarded by mu_
  std::optional<Result<uint64_t>> memTotal_;  // guarded by mu_
  SocketScanner scanner_;                     // guarded by mu_
};

class Process {
 public:
  // A record of its own (every read on its own), or one that belongs to a scan's session.
  explicit Process(int32_t pid, std::shared_ptr<ScanSession> session = nullptr);

  int32_t Pid() const { return pid_; }

  // The name from the status table, completed from the argument list when it is 15 bytes or
  // longer. Cached once non-empty. Fails with the empty string.
  Result<std::string> Name();
  // The arguments joined with single blanks. Fails with the empty string.
  Result<std::string> Cmdline();
  // The target of the exe link. Fails with the empty string.
  Result<std::string> Exe();
  // A list of exactly one state word; on failure that word is empty.
  Result<std::vector<std::string>> Status();
  // Start time in milliseconds since the Unix epoch (since boot when the boot time cannot be
  // had). Cached once non-zero. Fails with 0.
  Result<int64_t> CreateTime();
  // Percent of one CPU over the life of the process. Fails with 0.
  Result<double> CPUPercent();
  // Resident memory as percent of total memory; 0 when total memory is unknown. Fails with 0.
  Result<float> MemoryPercent();
  // The sockets of the process. Fails with no sockets.
  Result<std::vector<SocketEntry>> Connections();

 private:
  // The outcome of one read of the status table, name completion included.
  struct StatusRead {
    Error err;
    std::string name;
    std::string state;
  };

  std::string Path(const char* file) const;
  StatusRead ReadStatusTable();
  Result<int64_t> BootTime();
  int64_t NowNanos() const;
  int64_t CreateTimeFrom(const StatFacts& stat);

  int32_t pid_;
  std::shared_ptr<ScanSession> session_;
  std::string name_;
  std::string state_;
  int64_t createTime_ = 0;
  // Within a scan the status table is read once for both the name and the state.
  std::optional<StatusRead> statusRead_;
};

// The processes under HOST_PROC in ascending PID order: the numeric entries of the root that
// still exist, each with its create time already read. Records share `session` when one is
// given. Fails only when the root cannot be opened or read.
Result<std::vector<std::shared_ptr<Process>>> Processes(
    std::shared_ptr<ScanSession> session = nullptr);

}  // namespace hostagent::procinfo
