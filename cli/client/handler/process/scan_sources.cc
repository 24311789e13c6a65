#include "cli/client/handler/process/scan_sources.h"

#include "cli/client/handler/process/real_process.h"
#include "procinfo/process.h"
#include "utils/ip/local_ip.h"

namespace hostagent::handler {

std::function<Result<ProcessList>()> GetProcesses = DefaultGetProcesses;
std::function<Result<std::string>()> GetLocalIP = [] { return ip::GetLocalIP(); };

Result<ProcessList> DefaultGetProcesses() {
  Result<ProcessList> r;
  auto records = procinfo::Processes(std::make_shared<procinfo::ScanSession>());
  if (!records.ok()) {
    r.err = records.err;
    return r;
  }
  r.value.reserve(records.value.size());
  for (auto& rec : records.value) r.value.push_back(std::make_shared<RealProcess>(rec));
  return r;
}

}  // namespace hostagent::handler
