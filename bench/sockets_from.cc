/*
 * Wraps process records so that a scan gets its sockets from a caller's function and everything
 * else from RealProcess. WithSocketsFrom makes one wrapper per record, and the lister runs only
 * when Connections() is called.
 */
#include "bench/sockets_from.h"

#include <string>
#include <utility>

#include "cli/client/handler/process/real_process.h"

namespace hostagent::bench {
namespace {

class SocketsFrom : public handler::ProcessInterface {
 public:
  // real_ is built from the member p_, not from the parameter, which has been moved from by then;
  // this relies on p_ being declared before real_.
  SocketsFrom(std::shared_ptr<procinfo::Process> p, SocketLister list)
      : p_(std::move(p)), real_(p_), list_(std::move(list)) {}

  Result<double> CPUPercent() override { return real_.CPUPercent(); }
  Result<std::string> Cmdline() override { return real_.Cmdline(); }
  Result<std::vector<procinfo::SocketEntry>> Connections() override {
    Result<std::vector<procinfo::SocketEntry>> r = list_(p_->Pid());
    // Drops whatever the lister gathered before failing, so an error comes with an empty list.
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
  SocketLister list_;
};

}  // namespace

Result<handler::ProcessList> WithSocketsFrom(
    Result<std::vector<std::shared_ptr<procinfo::Process>>> records, SocketLister list) {
  Result<handler::ProcessList> r;
  if (!records.ok()) {
    r.err = records.err;
    return r;
  }
  r.value.reserve(records.value.size());
  for (auto& rec : records.value) r.value.push_back(std::make_shared<SocketsFrom>(rec, list));
  return r;
}

}  // namespace hostagent::bench
