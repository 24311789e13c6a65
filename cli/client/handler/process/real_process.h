// The ProcessInterface over a record of the process-information layer.
#pragma once

#include <memory>

#include "cli/client/handler/process/process_interface.h"
#include "procinfo/process.h"

namespace hostagent::handler {

// Adapts a process record to the scan's interface by passing each call straight on, so values and
// errors are the record's own. It shares ownership, which keeps the record alive as long as this
// object.
class RealProcess : public ProcessInterface {
 public:
  // The record must not be null, as the methods dereference it unchecked. Inside the parentheses p
  // is the parameter.
  explicit RealProcess(std::shared_ptr<procinfo::Process> p) : p(std::move(p)) {}

  Result<double> CPUPercent() override { return p->CPUPercent(); }
  Result<std::string> Cmdline() override { return p->Cmdline(); }
  Result<std::vector<procinfo::SocketEntry>> Connections() override { return p->Connections(); }
  Result<int64_t> CreateTime() override { return p->CreateTime(); }
  Result<std::string> Exe() override { return p->Exe(); }
  int32_t GetPid() override { return p->Pid(); }
  Result<float> MemoryPercent() override { return p->MemoryPercent(); }
  Result<std::string> Name() override { return p->Name(); }
  Result<std::vector<std::string>> Status() override { return p->Status(); }

 private:
  std::shared_ptr<procinfo::Process> p;
};

}  // namespace hostagent::handler
