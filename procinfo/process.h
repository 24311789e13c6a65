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
#include "procinfo/socket_entry.h"
#include "procinfo/socket_scanner.h"

namespace hostagent::procinfo {

// Takes the system's page size; call once at program start, before any thread runs. Without
// it the page size is asked for on first use.
void Init();
// The page size in bytes.
uint64_t PageSize();

// The wall clock as nanoseconds since the Unix epoch.
using WallClock = std::function<int64_t()>;
int64_t SystemNowNanos();

// What the records of one listing share while a scan reads them: the boot time and the total
// memory, each read at most once, and a socket scanner that reads each network namespace's
// tables at most once. Within a scan each record reads its status table once, for both the name
// and the state. Dropped with the last record, so nothing outlives the scan.
class ScanSession {
 public:
  explicit ScanSession(WallClock clock = SystemNowNanos);
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // The session of a record used on its own: like a scan of that one record, except that each
  // read of the state reads the status table afresh.
  static std::shared_ptr<ScanSession> ForOneRecord(WallClock clock = SystemNowNanos);

  int64_t NowNanos() const { return clock_(); }
  // Whether a record keeps the status table it read for the rest of the session.
  bool KeepsStatusTables() const { return keepsStatusTables_; }
  // The boot time; read on first use and kept for the session.
  Result<int64_t> BootTime();
  // Total memory in bytes as MemoryPercent takes it; read on first use and kept for the session.
  Result<uint64_t> MemTotal();
  Result<std::vector<SocketEntry>> Sockets(int32_t pid);
  // The session's records are these processes alone (SocketScanner::ListOnly).
  void ListOnly(std::vector<int32_t> pids);

 private:
  ScanSession(WallClock clock, bool keepsStatusTables);

  std::mutex mu_;
  WallClock clock_;
  bool keepsStatusTables_;
  std::optional<Result<int64_t>> bootTime_;   // guarded by mu_
  std::optional<Result<uint64_t>> memTotal_;  // guarded by mu_
  SocketScanner scanner_;                     // guarded by mu_
};

class Process {
 public:
  // A record used on its own, in a session of its own.
  explicit Process(int32_t pid);
  // A record of a scan's session (a null session counts as a session of its own).
  Process(int32_t pid, std::shared_ptr<ScanSession> session);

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
  int64_t CreateTimeFrom(const StatFacts& stat);

  int32_t pid_;
  std::shared_ptr<ScanSession> session_;  // never null
  std::string name_;
  std::string state_;
  int64_t createTime_ = 0;
  // The status table read for the name and the state, when the session keeps it.
  std::optional<StatusRead> statusRead_;
};

// The PIDs of the numeric entries of HOST_PROC, ascending, each once. Fails only when the root
// cannot be opened or read.
Result<std::vector<int32_t>> ProcessIds();

// The processes under HOST_PROC in ascending PID order: the numeric entries of the root that
// still exist, each with its create time already read. The records share `session`. Fails only
// when the root cannot be opened or read.
Result<std::vector<std::shared_ptr<Process>>> Processes(
    std::shared_ptr<ScanSession> session = std::make_shared<ScanSession>());

// The processes among `pids`, as Processes(session) would list them, in the same order and with
// the same records, without looking at any other process. PIDs of 0 or below never match, and a
// PID asked twice is listed once. A PID whose entry cannot be examined is left out, and so is a
// thread: the root's listing shows processes only, while the entry of any thread ID can be
// examined, so an entry whose status table names another thread group is not a process. The
// session is told that its records are these alone (ScanSession::ListOnly). Fails, as the
// listing does, when the root cannot be opened.
Result<std::vector<std::shared_ptr<Process>>> ProcessesByPid(
    std::vector<int32_t> pids,
    std::shared_ptr<ScanSession> session = std::make_shared<ScanSession>());

}  // namespace hostagent::procinfo
