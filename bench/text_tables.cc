#include "bench/text_tables.h"

#include <memory>
#include <utility>

#include "cli/client/handler/process/real_process.h"
#include "procinfo/net_table.h"
#include "procinfo/process.h"
#include "procinfo/socket_scanner.h"

namespace hostagent::bench {
namespace {

class TextTables : public handler::ProcessInterface {
 public:
  TextTables(std::shared_ptr<procinfo::Process> p, std::shared_ptr<procinfo::SocketScanner> scanner)
      : p_(std::move(p)), real_(p_), scanner_(std::move(scanner)) {}

  Result<double> CPUPercent() override { return real_.CPUPercent(); }
  Result<std::string> Cmdline() override { return real_.Cmdline(); }
  Result<std::vector<procinfo::SocketEntry>> Connections() override {
    Result<std::vector<procinfo::SocketEntry>> r = scanner_->List(p_->Pid());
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
  std::shared_ptr<procinfo::SocketScanner> scanner_;  // one per listing, as a session's
};

Result<handler::ProcessList> Wrap(Result<std::vector<std::shared_ptr<procinfo::Process>>> records) {
  Result<handler::ProcessList> r;
  if (!records.ok()) {
    r.err = records.err;
    return r;
  }
  auto scanner = std::make_shared<procinfo::SocketScanner>(procinfo::DefaultTableReader(), nullptr);
  r.value.reserve(records.value.size());
  for (auto& rec : records.value) r.value.push_back(std::make_shared<TextTables>(rec, scanner));
  return r;
}

}  // namespace

Result<handler::ProcessList> TextTablesGetProcesses() {
  return Wrap(procinfo::Processes(std::make_shared<procinfo::ScanSession>()));
}

Result<handler::ProcessList> TextTablesByPid(std::vector<int32_t> pids) {
  return Wrap(procinfo::ProcessesByPid(std::move(pids), std::make_shared<procinfo::ScanSession>()));
}

}  // namespace hostagent::bench
