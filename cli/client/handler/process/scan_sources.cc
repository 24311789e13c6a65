/*
 * Supplies the process list and host address of a scan through two replaceable function objects.
 * Raw procinfo records become RealProcess wrappers in Wrap, whichever listing produced them, and a
 * listing error passes through it unchanged. ProcessesForScan takes the by-PID listing only while
 * the default source is still installed, so a replacement is consulted for every scan.
 */
#include "cli/client/handler/process/scan_sources.h"

#include "cli/client/handler/process/real_process.h"
#include "procinfo/process.h"
#include "utils/ip/local_ip.h"

namespace hostagent::handler {

std::function<Result<ProcessList>()> GetProcesses = DefaultGetProcesses;
std::function<Result<std::string>()> GetLocalIP = [] { return ip::GetLocalIP(); };

namespace {

Result<ProcessList> Wrap(Result<std::vector<std::shared_ptr<procinfo::Process>>> records) {
  Result<ProcessList> r;
  if (!records.ok()) {
    r.err = records.err;
    return r;
  }
  r.value.reserve(records.value.size());
  for (auto& rec : records.value) r.value.push_back(std::make_shared<RealProcess>(rec));
  return r;
}

bool HoldsDefault(const std::function<Result<ProcessList>()>& source) {
  using Fn = Result<ProcessList> (*)();
  // target gives a pointer only when the stored callable has exactly this function pointer type,
  // so a lambda or functor yields null and counts as a replacement.
  const Fn* fn = source.target<Fn>();
  return fn != nullptr && *fn == &DefaultGetProcesses;
}

}  // namespace

Result<ProcessList> DefaultGetProcesses() {
  return Wrap(procinfo::Processes(std::make_shared<procinfo::ScanSession>()));
}

Result<ProcessList> ProcessesForScan(const protocol::ScanRule& rule) {
  const bool byPidAlone = !rule.Processes || rule.Processes->empty();
  if (!byPidAlone || !HoldsDefault(GetProcesses)) return GetProcesses();
  std::vector<int32_t> pids = rule.PIDs ? *rule.PIDs : std::vector<int32_t>{};
  return Wrap(procinfo::ProcessesByPid(std::move(pids), std::make_shared<procinfo::ScanSession>()));
}

}  // namespace hostagent::handler
