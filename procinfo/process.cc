/*
 * Reads the facts of one process from its entry under the proc root and turns them into names,
 * times and percentages. Each read passes through a size-capped reader and then a pure parser, and
 * the first error met usually ends the call with an empty or zero value. Host-wide figures come
 * from the session, which computes them once under its mutex and hands the same result to its
 * records. A record's own caches have no lock, so two threads must not use one record at the same
 * time.
 */
#include "procinfo/process.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "procinfo/boot_time.h"
#include "procinfo/bounded_read.h"
#include "procinfo/root.h"

namespace hostagent::procinfo {
namespace {

// status, stat, statm and meminfo hold a few KiB; these caps leave ample room.
constexpr size_t kProcFileMax = size_t{256} << 10;
// The argument area of a process can be several MiB; only its first 1 MiB is read.
constexpr size_t kCmdlineMax = size_t{1} << 20;
// Longest executable path taken from the exe link.
constexpr size_t kExeMax = size_t{64} << 10;
// Names of this many bytes or more may have been cut by the kernel.
constexpr size_t kLongName = 15;

// 0 means not asked yet; AskPageSize never returns 0, so the marker stays unambiguous.
std::atomic<uint64_t> pageSize{0};

uint64_t AskPageSize() {
  long v = ::sysconf(_SC_PAGESIZE);
  return v > 0 ? static_cast<uint64_t>(v) : 4096;
}

// readlink neither ends the text with NUL nor reports a cut, so a completely filled buffer counts
// as possibly cut and is doubled: 4096, 8192 and so on up to 65536 bytes. A target that fills even
// that fails rather than coming back shortened.
Result<std::string> ReadLink(const std::string& path) {
  Result<std::string> r;
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      r.err = ErrnoError("readlink " + path, errno);
      return r;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      r.value = std::move(buf);
      return r;
    }
    if (buf.size() >= kExeMax) {
      r.err = Error("readlink " + path + ": target too long");
      return r;
    }
    buf.resize(buf.size() * 2);
  }
}

// (boot + ticks / 100) * 1000, wrapping instead of overflowing on absurd inputs.
int64_t CreateTimeMillis(int64_t boot, uint64_t startTicks) {
  // Integer division drops the part of a second: boot 1700000000 and 12345 ticks give 1700000123
  // s, so 1700000123000 ms. The arithmetic is unsigned because signed overflow would be undefined.
  uint64_t seconds = static_cast<uint64_t>(boot) + startTicks / 100;
  return static_cast<int64_t>(seconds * 1000);
}

// Total memory in bytes from meminfo; 0 without error when the file cannot be read or has no
// MemTotal line, an error when one of its lines does not parse.
Result<uint64_t> ReadMemTotal() {
  Result<std::string> meminfo = ReadFileBounded(JoinPath(ProcRoot(), "meminfo"), kProcFileMax);
  if (!meminfo.ok()) return {0, {}};
  return ParseMeminfoTotal(meminfo.value);
}

}  // namespace

void Init() {
  pageSize.store(AskPageSize());
}

uint64_t PageSize() {
  uint64_t v = pageSize.load();
  if (v == 0) {
    v = AskPageSize();
    // Threads racing here on first use store the same value, so no lock is needed.
    pageSize.store(v);
  }
  return v;
}

int64_t SystemNowNanos() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

ScanSession::ScanSession(WallClock clock) : ScanSession(std::move(clock), true) {}

ScanSession::ScanSession(WallClock clock, bool keepsStatusTables)
    : clock_(std::move(clock)), keepsStatusTables_(keepsStatusTables) {}

std::shared_ptr<ScanSession> ScanSession::ForOneRecord(WallClock clock) {
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<ScanSession>(new ScanSession(std::move(clock), false));
}

Result<int64_t> ScanSession::BootTime() {
  std::lock_guard lock(mu_);
  // The optional holds the whole Result, so a failure is kept too and not retried within the
  // session. The clock runs with mu_ held and must not call back into a locking method of the
  // session.
  if (!bootTime_.has_value()) bootTime_ = BootTimeAt(NowNanos() / 1'000'000'000);
  return *bootTime_;
}

Result<uint64_t> ScanSession::MemTotal() {
  std::lock_guard lock(mu_);
  if (!memTotal_.has_value()) memTotal_ = ReadMemTotal();
  return *memTotal_;
}

Result<std::vector<SocketEntry>> ScanSession::Sockets(int32_t pid) {
  std::lock_guard lock(mu_);
  // The lock is held for the whole listing, so records asking from several threads take turns.
  return scanner_.List(pid);
}

void ScanSession::ListOnly(std::vector<int32_t> pids) {
  std::lock_guard lock(mu_);
  scanner_.ListOnly(std::move(pids));
}

Process::Process(int32_t pid) : Process(pid, ScanSession::ForOneRecord()) {}

Process::Process(int32_t pid, std::shared_ptr<ScanSession> session)
    : pid_(pid), session_(session ? std::move(session) : ScanSession::ForOneRecord()) {}

std::string Process::Path(const char* file) const {
  return JoinPath(ProcRoot(), std::to_string(pid_), file);
}

Process::StatusRead Process::ReadStatusTable() {
  if (statusRead_.has_value()) return *statusRead_;
  StatusRead out;
  Result<std::string> text = ReadFileBounded(Path("status"), kProcFileMax);
  Result<StatusFacts> facts;
  if (!text.ok()) {
    out.err = text.err;
  } else if (facts = ParseStatus(text.value); !facts.ok()) {
    out.err = facts.err;
  } else {
    out.state = StateWord(facts.value.state);
    out.name = std::move(facts.value.name);
    // A name of exactly 15 bytes may be whole or cut, so both cases consult the argument list. If
    // that read fails, the state is dropped as well and Status fails along with Name.
    if (out.name.size() >= kLongName) {
      Result<std::string> args = ReadFilePrefix(Path("cmdline"), kCmdlineMax);
      if (!args.ok()) {
        out.err = args.err;
        out.name.clear();
        out.state.clear();
      } else {
        out.name = CompleteName(out.name, args.value);
      }
    }
  }
  // Errors are kept like successes, so in a scan Name and Status agree on one outcome.
  if (session_->KeepsStatusTables()) statusRead_ = out;
  return out;
}

Result<std::string> Process::Name() {
  // An empty name doubles as "not cached", so a process with an empty name goes through
  // ReadStatusTable on each call.
  if (!name_.empty()) return {name_, {}};
  StatusRead s = ReadStatusTable();
  if (s.err) return {"", s.err};
  state_ = s.state;
  name_ = s.name;
  return {name_, {}};
}

Result<std::string> Process::Cmdline() {
  Result<std::string> args = ReadFilePrefix(Path("cmdline"), kCmdlineMax);
  if (!args.ok()) return {"", args.err};
  return {JoinCmdline(args.value), {}};
}

Result<std::string> Process::Exe() {
  Result<std::string> target = ReadLink(Path("exe"));
  if (!target.ok()) return {"", target.err};
  return target;
}

Result<std::vector<std::string>> Process::Status() {
  StatusRead s = ReadStatusTable();
  if (s.err) return {{""}, s.err};
  state_ = s.state;
  return {{state_}, {}};
}

int64_t Process::CreateTimeFrom(const StatFacts& stat) {
  Result<int64_t> boot = session_->BootTime();
  // Without a boot time the base is 0, and the result counts from boot instead of the epoch.
  return CreateTimeMillis(boot.ok() ? boot.value : 0, stat.startTicks);
}

Result<int64_t> Process::CreateTime() {
  // A computed value of 0 is not distinguishable from "not read" and is worked out again next
  // time.
  if (createTime_ != 0) return {createTime_, {}};
  Result<std::string> text = ReadFileBounded(Path("stat"), kProcFileMax);
  if (!text.ok()) return {0, text.err};
  Result<StatFacts> stat = ParseStatLine(text.value);
  if (!stat.ok()) return {0, stat.err};
  createTime_ = CreateTimeFrom(stat.value);
  return {createTime_, {}};
}

Result<double> Process::CPUPercent() {
  Result<std::string> text = ReadFileBounded(Path("stat"), kProcFileMax);
  if (!text.ok()) return {0, text.err};
  Result<StatFacts> stat = ParseStatLine(text.value);
  if (!stat.ok()) return {0, stat.err};
  const StatFacts& f = stat.value;
  int64_t created = CreateTimeFrom(f);
  // Ticks count as hundredths of a second. With 300 user, 100 system and 0 block I/O ticks, busy
  // is 4 s; over 200 s of life that is 2 percent. Several busy threads can push the share above
  // 100.
  double busy = f.utime / 100 + f.stime / 100 + f.blkioTicks / 100;

  int64_t createdNs = 0;
  int64_t elapsedNs = 0;
  double elapsed;
  // Milliseconds to nanoseconds can overflow int64 for absurd start times; the fallback then
  // subtracts in floating-point seconds, losing precision but staying defined.
  if (!__builtin_mul_overflow(created, int64_t{1'000'000}, &createdNs) &&
      !__builtin_sub_overflow(session_->NowNanos(), createdNs, &elapsedNs)) {
    elapsed = static_cast<double>(elapsedNs) / 1e9;
  } else {
    elapsed = static_cast<double>(session_->NowNanos()) / 1e9 - static_cast<double>(created) / 1e3;
  }
  // A start at or after the current clock reading, as after the clock was set back, gives 0
  // instead of a negative share or a division by zero.
  if (elapsed <= 0) return {0, {}};
  double share = busy * 100 / elapsed;
  // Absurd tick counts must not put a non-finite number into a scan result.
  if (!std::isfinite(share)) share = 0;
  return {share, {}};
}

Result<float> Process::MemoryPercent() {
  Result<uint64_t> t = session_->MemTotal();
  if (!t.ok()) return {0, t.err};
  const uint64_t total = t.value;
  Result<std::string> statm = ReadFileBounded(Path("statm"), kProcFileMax);
  if (!statm.ok()) return {0, statm.err};
  Result<uint64_t> pages = ParseStatmResident(statm.value);
  if (!pages.ok()) return {0, pages.err};
  // Total memory is tested only after statm has been read, so a vanished process still reports its
  // error even when the total is unknown. For example, 25600 pages of 4096 bytes are 100 MiB,
  // about 2.44 percent of 4 GiB.
  uint64_t resident = pages.value * PageSize();
  // Unknown total memory gives 0 rather than a share that JSON cannot carry.
  if (total == 0) return {0, {}};
  float share = 100.0f * static_cast<float>(resident) / static_cast<float>(total);
  return {share, {}};
}

Result<std::vector<SocketEntry>> Process::Connections() {
  Result<std::vector<SocketEntry>> r = session_->Sockets(pid_);
  // Drops whatever was gathered before the error, so callers never see a partial list.
  if (!r.ok()) r.value.clear();
  return r;
}

}  // namespace hostagent::procinfo
