#include "bench/per_process_tables.h"

#include <memory>
#include <utility>

#include "cli/client/handler/process/real_process.h"
#include "procinfo/process.h"
#include "procinfo/sockets.h"

namespace hostagent::bench {
namespace {

class PerProcessTables : public handler::ProcessInterface {
 public:
  explicit PerProcessTables(std::shared_ptr<procinfo::Process> p) : p_(std::move(p)), real_(p_) {}

  Result<double> CPUPercent() override { return real_.CPUPercent(); }
  Result<std::string> Cmdline() override { return real_.Cmdline(); }
  Result<std::vector<procinfo::SocketEntry>> Connections() override {
    Result<std::vector<procinfo::SocketEntry>> r = procinfo::ListProcessSockets(p_->Pid());
    if (!r.ok()) r.value.clear();
    return r;
  }
  Result<int64_t> CreateTime() override { return real_.CreateTime(); }
  Result<std::string> Exe() override { return real_.Exe(); }
  int32_t GetPid() override { return real_.GetPid(); }
  Result<float> MemoryPercent() override { return real_.MemoryPercent(); }
  Result<std::string> Name() override { return real_.Name(); }
  Result<std::vector<std::string>> Status() override { return real_.Status(); }

 private:
  std::shared_ptr<procinfo::Process> p_;
  handler::RealProcess real_;
};

}  // namespace

Result<handler::ProcessList> PerProcessTablesGetProcesses() {
  Result<handler::ProcessList> r;
  auto records = procinfo::Processes(std::make_shared<procinfo::ScanSession>());
  if (!records.ok()) {
    r.err = records.err;
    return r;
  }
  r.value.reserve(records.value.size());
  for (auto& rec : records.value) r.value.push_back(std::make_shared<PerProcessTables>(rec));
  return r;
}

}  // namespace hostagent::bench
