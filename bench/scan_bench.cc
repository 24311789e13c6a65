// Scan benchmarks: the agent's full scan of this machine, with 0, 100, 300 and 1000 extra child
// processes that each hold a TCP listener, a UDP socket and a Unix-domain socket, beside the
// raw-read limit (the same files read without parsing), the scan with per-process table
// reads and the scan with the sockets from the text tables; scans of a few PIDs among 100, 1000
// and 3000 other processes, over the targeted listing and over the full one; and scans of one
// socket holder and of a process holding 18 000 connections, over sock_diag and over the text
// tables, beside ss -tanp. See bench/README.md for how to run them and what the counters mean.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/holders.h"
#include "bench/per_process_tables.h"
#include "bench/raw_read.h"
#include "bench/sleepers.h"
#include "bench/text_tables.h"
#include "cli/client/handler/process/scan.h"
#include "cli/client/handler/process/scan_sources.h"
#include "pkg/context/context.h"
#include "pkg/json/encodable.h"
#include "procinfo/process.h"
#include "procinfo/root.h"
#include "procinfo/sockets.h"

namespace hostagent::bench {
namespace {

constexpr const char* kSelectAll = R"({"rule":{"cmd_line_rules":[{"process_name":""}]}})";
constexpr int64_t kChildCounts[] = {0, 100, 300, 1000};

SocketHolders& Holders() {
  static SocketHolders holders;
  return holders;
}

Sleepers& Others() {
  static Sleepers others;
  return others;
}

ConnectionHolder& Connections() {
  static ConnectionHolder conns;
  return conns;
}

// Starts or stops the connection holder so that it holds n connections (0: none).
bool EnsureConnections(benchmark::State& state, size_t n) {
  static size_t running = 0;
  if (n == running) return true;
  Connections().Stop();
  running = 0;
  if (n == 0) return true;
  std::string err = Connections().Start(n);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return false;
  }
  running = n;
  return true;
}

bool EnsureChildren(benchmark::State& state, size_t n) {
  Others().Resize(0);
  if (!EnsureConnections(state, 0)) return false;
  std::string err = Holders().Resize(n);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return false;
  }
  return true;
}

// Seconds per process, shown with an SI prefix (e.g. 45u = 45 µs).
benchmark::Counter PerProcess(double processes) {
  return benchmark::Counter(
      processes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct ScanOutcome {
  std::string json;
  std::string err;
  size_t listed = 0;
};

// One "process.scan" selecting every process, through HandleScan, encoded as JSON.
ScanOutcome ScanAll(const std::function<Result<handler::ProcessList>()>& source) {
  ScanOutcome out;
  handler::GetProcesses = [&] {
    Result<handler::ProcessList> r = source();
    out.listed = r.value.size();
    return r;
  };
  rpc::RPCRequest req;
  req.method = "process.scan";
  req.params = kSelectAll;
  req.id = rpc::RequestID::Number(1);
  rpc::HandlerResult res = handler::HandleScan(Context::Background(), nullptr, req);
  handler::GetProcesses = handler::DefaultGetProcesses;
  if (res.rpcError) {
    out.err = res.rpcError->message;
    return out;
  }
  Result<std::string> json = json::Marshal(res.result);
  if (!json.ok()) out.err = json.err.message();
  out.json = std::move(json.value);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void RunScan(benchmark::State& state, size_t children,
             const std::function<Result<handler::ProcessList>()>& source) {
  if (!EnsureChildren(state, children)) return;
  // Out of the timing: every child's TCP listener must show up, or the scan measures nothing.
  ScanOutcome first = ScanAll(source);
  if (!first.err.empty()) {
    state.SkipWithError(first.err.c_str());
    return;
  }
  if (Count(first.json, R"("status":"LISTEN")") < children) {
    state.SkipWithError("the scan did not find the children's listeners");
    return;
  }
  size_t listed = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    ScanOutcome o = ScanAll(source);
    benchmark::DoNotOptimize(o.json.data());
    listed = o.listed;
    bytes = o.json.size();
  }
  state.counters["procs"] = static_cast<double>(listed);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["per_proc"] = PerProcess(static_cast<double>(listed));
}

void BM_Scan(benchmark::State& state, size_t children) {
  RunScan(state, children, handler::DefaultGetProcesses);
}

void BM_ScanPerProcessTables(benchmark::State& state, size_t children) {
  RunScan(state, children, PerProcessTablesGetProcesses);
}

// The full scan with every namespace's sockets from its text tables: the agent before sock_diag,
// and its fallback.
void BM_ScanTextTables(benchmark::State& state, size_t children) {
  RunScan(state, children, TextTablesGetProcesses);
}

// "process.scan" of one PID through HandleScan, then json::Marshal: over sock_diag (the default
// source) or over the text tables (textTables). The answer must list the PID with at least
// `sockets` sockets.
void RunPidScan(benchmark::State& state, int32_t pid, bool textTables, size_t sockets) {
  if (textTables) {
    handler::GetProcesses = [pid] { return TextTablesByPid({pid}); };
  } else {
    handler::GetProcesses = handler::DefaultGetProcesses;
  }
  rpc::RPCRequest req;
  req.method = "process.scan";
  req.params = R"({"rule":{"pids":[)" + std::to_string(pid) + "]}}";
  req.id = rpc::RequestID::Number(1);
  auto scan = [&] {
    rpc::HandlerResult res = handler::HandleScan(Context::Background(), nullptr, req);
    Result<std::string> json = json::Marshal(res.result);
    return json.ok() ? json.value : std::string();
  };
  // Out of the timing: the process and its sockets must be in the answer.
  std::string first = scan();
  if (Count(first, R"("pid":)") != 1 || Count(first, R"("fd":)") < sockets) {
    handler::GetProcesses = handler::DefaultGetProcesses;
    state.SkipWithError("the scan did not report the PID with its sockets");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = scan();
    benchmark::DoNotOptimize(json.data());
    bytes = json.size();
  }
  handler::GetProcesses = handler::DefaultGetProcesses;
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// One socket holder (listener, UDP and Unix-domain socket) among `holders`, with `conns`
// connections held by another process beside them.
void BM_HolderScan(benchmark::State& state, size_t holders, size_t conns, bool textTables) {
  Others().Resize(0);
  std::string err = Holders().Resize(holders);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  if (!EnsureConnections(state, conns)) return;
  RunPidScan(state, Holders().pids().front(), textTables, 3);
}

// The process that holds `conns` connections.
void BM_ConnectionsScan(benchmark::State& state, size_t conns, bool textTables) {
  Others().Resize(0);
  Holders().Resize(0);
  if (!EnsureConnections(state, conns)) return;
  RunPidScan(state, Connections().holder(), textTables, conns);
}

// `ss -tanp` as a user runs it, output thrown away: the command's whole run.
void BM_SsTanp(benchmark::State& state, size_t conns) {
  Others().Resize(0);
  Holders().Resize(0);
  if (!EnsureConnections(state, conns)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "ss", arg1[] = "-tanp";
  char* argv[] = {arg0, arg1, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("ss -tanp failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_RawRead(benchmark::State& state, size_t children, RawReadMode mode) {
  if (!EnsureChildren(state, children)) return;
  const std::string root = procinfo::ProcRoot();
  RawReadCount count;
  for (auto _ : state) {
    count = RawRead(root, mode);
    benchmark::DoNotOptimize(count.bytes);
  }
  state.counters["procs"] = static_cast<double>(count.processes);
  state.counters["table_reads"] = static_cast<double>(count.namespaces);
  state.counters["per_proc"] = PerProcess(static_cast<double>(count.processes));
}

// The socket listing of one child on its own: its fd links plus the five tables whole.
void BM_ListProcessSockets(benchmark::State& state, size_t children) {
  if (!EnsureChildren(state, children)) return;
  const pid_t pid = Holders().pids().front();
  size_t entries = 0;
  for (auto _ : state) {
    auto r = procinfo::ListProcessSockets(pid);
    entries = r.value.size();
    benchmark::DoNotOptimize(r.value.data());
  }
  if (entries != 3) state.SkipWithError("a child should hold exactly three sockets");
}

// "process.scan" of the first `pids` of `others` sleeping children, through the targeted listing
// (GetProcesses at its default) or the full one (a wrapper around the default, which the scan
// walks whole). No socket-holding child runs; the selected children hold no socket.
void BM_PidScan(benchmark::State& state, size_t others, size_t pids, bool full) {
  Holders().Resize(0);
  if (!EnsureConnections(state, 0)) return;
  std::string err = Others().Resize(others);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::string params = R"({"rule":{"pids":[)";
  for (size_t i = 0; i < pids; ++i) {
    if (i > 0) params += ',';
    params += std::to_string(Others().pids()[pids - 1 - i]);  // asked in descending order
  }
  params += "]}}";
  if (full) {
    handler::GetProcesses = [] { return handler::DefaultGetProcesses(); };
  } else {
    handler::GetProcesses = handler::DefaultGetProcesses;
  }
  rpc::RPCRequest req;
  req.method = "process.scan";
  req.params = params;
  req.id = rpc::RequestID::Number(1);
  auto scan = [&] {
    rpc::HandlerResult res = handler::HandleScan(Context::Background(), nullptr, req);
    Result<std::string> json = json::Marshal(res.result);
    return json.ok() ? json.value : std::string();
  };
  // Out of the timing: the answer must hold exactly the children asked for.
  if (Count(scan(), R"("pid":)") != pids) {
    handler::GetProcesses = handler::DefaultGetProcesses;
    state.SkipWithError("the scan did not report the PIDs asked for");
    return;
  }
  for (auto _ : state) {
    std::string json = scan();
    benchmark::DoNotOptimize(json.data());
  }
  handler::GetProcesses = handler::DefaultGetProcesses;
  auto listed = procinfo::Processes();
  state.counters["host_procs"] = static_cast<double>(listed.value.size());
}

void RegisterPidScans() {
  for (int64_t others : {100, 1000, 3000}) {
    for (int64_t pids : {1, 10}) {
      for (bool full : {true, false}) {
        const std::string name = "PidScan/others:" + std::to_string(others) +
                                 "/pids:" + std::to_string(pids) + (full ? "/full" : "/targeted");
        benchmark::RegisterBenchmark(name.c_str(), BM_PidScan, static_cast<size_t>(others),
                                     static_cast<size_t>(pids), full)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
}

// The two socket sources side by side: one holder among 1000, with and without 18 000
// connections on the host; the process of the 18 000 connections; and ss -tanp beside it.
void RegisterSourceScans() {
  constexpr size_t kHolders = 1000;
  constexpr size_t kConns = 18000;
  for (size_t conns : {size_t{0}, kConns}) {
    for (bool text : {false, true}) {
      const std::string name = "HolderScan/holders:" + std::to_string(kHolders) +
                               "/conns:" + std::to_string(conns) +
                               (text ? "/text_tables" : "/sock_diag");
      benchmark::RegisterBenchmark(name.c_str(), BM_HolderScan, kHolders, conns, text)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (bool text : {false, true}) {
    const std::string name =
        "ConnectionsScan/conns:" + std::to_string(kConns) + (text ? "/text_tables" : "/sock_diag");
    benchmark::RegisterBenchmark(name.c_str(), BM_ConnectionsScan, kConns, text)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(("SsTanp/conns:" + std::to_string(kConns)).c_str(), BM_SsTanp,
                               kConns)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void RegisterAll() {
  RegisterPidScans();
  RegisterSourceScans();
  for (int64_t n : kChildCounts) {
    const size_t children = static_cast<size_t>(n);
    const std::string suffix = "/children:" + std::to_string(n);
    benchmark::RegisterBenchmark(("Scan" + suffix).c_str(), BM_Scan, children)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ScanTextTables" + suffix).c_str(), BM_ScanTextTables, children)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("RawRead" + suffix).c_str(), BM_RawRead, children,
                                 RawReadMode{false, false})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("RawReadByPath" + suffix).c_str(), BM_RawRead, children,
                                 RawReadMode{true, false})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ScanPerProcessTables" + suffix).c_str(), BM_ScanPerProcessTables,
                                 children)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // One child at least: the listing of one child's sockets.
    const size_t holders = children < 1 ? 1 : children;
    benchmark::RegisterBenchmark(("ListProcessSockets/children:" + std::to_string(holders)).c_str(),
                                 BM_ListProcessSockets, holders)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace hostagent::bench

int main(int argc, char** argv) {
  hostagent::procinfo::Init();
  hostagent::bench::RaiseFileLimit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  hostagent::bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  hostagent::bench::Holders().Resize(0);
  hostagent::bench::Others().Resize(0);
  hostagent::bench::Connections().Stop();
  benchmark::Shutdown();
  return 0;
}
