/*
 * Finds the boot time from one of two sources, chosen by the cached container verdict: a host
 * takes the btime line of stat, a guest subtracts its uptime from the time the caller passes in.
 */
#include "procinfo/boot_time.h"

#include <chrono>
#include <optional>

#include "procinfo/bounded_read.h"
#include "procinfo/container.h"
#include "procinfo/proc_parse.h"
#include "procinfo/root.h"

namespace hostagent::procinfo {
namespace {

// /proc/stat grows with the number of CPUs and interrupts; btime comes after those lines.
constexpr size_t kHostStatMax = size_t{64} << 20;
constexpr size_t kUptimeMax = 4096;

}  // namespace

Result<int64_t> StatBtime(const std::string& procRoot) {
  Result<int64_t> r;
  std::optional<Result<int64_t>> found;
  Error err = ForEachLine(JoinPath(procRoot, "stat"), kHostStatMax, [&](std::string_view line) {
    if (!line.starts_with("btime")) return true;
    found = ParseBtimeLine(line);
    return false;
  });
  // A btime line ends the scan at once, so its parse result, good or bad, is the answer; without
  // one, a read error takes precedence over the generic message.
  if (found.has_value()) return *found;
  r.err = err ? err : Error("could not find btime");
  return r;
}

Result<int64_t> BootTimeAt(int64_t nowSeconds) {
  if (!IsContainerGuest()) return StatBtime(ProcRoot());
  Result<std::string> text = ReadFileBounded(JoinPath(ProcRoot(), "uptime"), kUptimeMax);
  if (!text.ok()) return Result<int64_t>{0, text.err};
  return ParseUptimeBoot(text.value, nowSeconds);
}

Result<int64_t> BootTime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return BootTimeAt(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace hostagent::procinfo
