// A scripted ProcessInterface and helpers that run HandleScan with replaced inputs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/client/handler/process/process_interface.h"
#include "cli/client/handler/process/scan.h"
#include "cli/client/handler/process/scan_sources.h"
#include "pkg/json/encodable.h"

namespace hostagent::handler::testing {

// One process whose every answer is set by the test; records which operations were called.
struct FakeProc : ProcessInterface {
  int32_t pid = 0;
  Result<std::string> name;
  Result<std::string> cmdline;
  Result<std::string> exe{"", Error("readlink: permission denied")};
  Result<double> cpu{0.5, {}};
  Result<float> mem{0.25f, {}};
  Result<std::vector<std::string>> status{{"sleep"}, {}};
  Result<int64_t> created{1700000000000, {}};
  Result<std::vector<procinfo::SocketEntry>> sockets;
  std::vector<std::string> calls;

  Result<double> CPUPercent() override { return Log("CPUPercent", cpu); }
  Result<std::string> Cmdline() override { return Log("Cmdline", cmdline); }
  Result<std::vector<procinfo::SocketEntry>> Connections() override {
    return Log("Connections", sockets);
  }
  Result<int64_t> CreateTime() override { return Log("CreateTime", created); }
  Result<std::string> Exe() override { return Log("Exe", exe); }
  int32_t GetPid() override {
    calls.push_back("GetPid");
    return pid;
  }
  Result<float> MemoryPercent() override { return Log("MemoryPercent", mem); }
  Result<std::string> Name() override { return Log("Name", name); }
  Result<std::vector<std::string>> Status() override { return Log("Status", status); }

 private:
  template <class T>
  T Log(const char* op, const T& v) {
    calls.push_back(op);
    return v;
  }
};

inline std::shared_ptr<FakeProc> Proc(int32_t pid, std::string name, std::string cmdline = "") {
  auto p = std::make_shared<FakeProc>();
  p->pid = pid;
  p->name = {std::move(name), {}};
  p->cmdline = {std::move(cmdline), {}};
  return p;
}

// Puts fixed inputs in place of GetProcesses and GetLocalIP, and the old ones back at the end.
class ScanInputs {
 public:
  ScanInputs() : oldProcs_(GetProcesses), oldIP_(GetLocalIP) {
    GetLocalIP = [this] {
      ++ipCalls;
      return ip;
    };
    GetProcesses = [this] {
      ++listCalls;
      Result<ProcessList> r;
      r.err = listErr;
      if (listErr.ok()) r.value.assign(procs.begin(), procs.end());
      return r;
    };
  }
  ~ScanInputs() {
    GetProcesses = oldProcs_;
    GetLocalIP = oldIP_;
  }
  ScanInputs(const ScanInputs&) = delete;
  ScanInputs& operator=(const ScanInputs&) = delete;

  std::vector<std::shared_ptr<FakeProc>> procs;
  Error listErr;
  Result<std::string> ip{"10.0.0.5", {}};
  int ipCalls = 0;
  int listCalls = 0;

 private:
  std::function<Result<ProcessList>()> oldProcs_;
  std::function<Result<std::string>()> oldIP_;
};

// The outcome of one scan: the JSON text of the result, or the error code and message.
struct ScanOutcome {
  std::optional<std::string> json;
  int64_t code = 0;
  std::string message;
};

// Runs HandleScan on a request with the given params (nullopt: no params member).
inline ScanOutcome RunScan(std::optional<std::string> params) {
  rpc::RPCRequest req;
  req.method = "process.scan";
  req.id = rpc::RequestID::Number(1);
  req.params = std::move(params);
  rpc::HandlerResult r = HandleScan(Context::Background(), nullptr, req);
  ScanOutcome out;
  EXPECT_TRUE(r.err.ok()) << "handlers answer with RPC errors only: " << r.err.message();
  if (r.rpcError) {
    out.code = r.rpcError->code;
    out.message = r.rpcError->message;
    EXPECT_FALSE(r.rpcError->data.has_value());
    return out;
  }
  Result<std::string> text = json::Marshal(r.result);
  EXPECT_TRUE(text.ok()) << text.err.message();
  out.json = text.value;
  return out;
}

}  // namespace hostagent::handler::testing
