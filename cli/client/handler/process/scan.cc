/*
 * Answers a scan request: decodes the params, gets the host's IP and the process list, then
 * reports the processes that the rule selects. Until the loop starts, a failed step ends the
 * request, with invalid params for a bad request and an internal error for a failed source. Inside
 * the loop a failed read only leaves a fallback value. The rule is used twice, for the listing and
 * then by the selector on each process.
 */
#include "cli/client/handler/process/scan.h"

#include <string>
#include <vector>

#include "cli/client/handler/process/scan_sources.h"
#include "cli/client/handler/process/select.h"
#include "pkg/protocol/records.h"

namespace hostagent::handler {
namespace {

using rpc::kInternalError;
using rpc::kInvalidParams;

rpc::HandlerResult Fail(int64_t code, std::string message) {
  return rpc::HandlerResult::Fail(rpc::RPCError{code, std::move(message), std::nullopt});
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ',';
    out += words[i];
  }
  return out;
}

// The facts of a selected process; every error is dropped in favour of its fallback value.
protocol::ProcessInfo Report(ProcessInterface& p, int32_t pid, std::string name,
                             std::string cmdline, const std::string& hostIP) {
  protocol::ProcessInfo info;
  info.PID = pid;
  info.Name = std::move(name);
  info.Cmdline = std::move(cmdline);
  info.CPUPercent = p.CPUPercent().value;
  info.MemoryPercent = p.MemoryPercent().value;
  info.Status = JoinWords(p.Status().value);
  info.CreateTime = p.CreateTime().value;
  std::vector<procinfo::SocketEntry> sockets = p.Connections().value;
  // With no sockets the field keeps its default instead of holding an empty list.
  if (!sockets.empty()) {
    std::vector<protocol::ConnectionInfo> conns;
    conns.reserve(sockets.size());
    for (procinfo::SocketEntry& s : sockets) {
      protocol::ConnectionInfo c;
      c.FD = s.Fd;
      c.Family = s.Family;
      c.Type = s.Type;
      c.Laddr = protocol::Addr{hostIP, s.Laddr.Port};
      c.Raddr = protocol::Addr{std::move(s.Raddr.IP), s.Raddr.Port};
      c.Status = std::move(s.Status);
      conns.push_back(std::move(c));
    }
    info.Connections = std::move(conns);
  }
  return info;
}

}  // namespace

rpc::HandlerResult HandleScan(const Context& /*ctx*/, const std::shared_ptr<rpc::RPCConn>& /*conn*/,
                              const rpc::RPCRequest& req) {
  if (!req.params.has_value()) return Fail(kInvalidParams, "params is required");
  Result<rpc::ParamsView> params = rpc::ParamsOf(req);
  if (!params.ok()) return Fail(kInvalidParams, params.err.message());
  Result<protocol::ScanRequest> decoded =
      protocol::DecodeScanRequest(*params.value.value, params.value.source);
  if (!decoded.ok()) return Fail(kInvalidParams, decoded.err.message());

  Result<std::string> hostIP = GetLocalIP();
  if (!hostIP.ok()) return Fail(kInternalError, "failed to get local IP: " + hostIP.err.message());
  Result<ProcessList> procs = ProcessesForScan(decoded.value.Rule);
  if (!procs.ok()) return Fail(kInternalError, "failed to get processes: " + procs.err.message());

  Selector selector(decoded.value.Rule);
  protocol::ScanResponse resp;
  // Room for every listed process at once: the pages a smaller answer leaves unused are never
  // touched, and the list never holds two copies of its records while it grows.
  std::vector<protocol::ProcessInfo> reserved;
  reserved.reserve(procs.value.size());
  for (const std::shared_ptr<ProcessInterface>& p : procs.value) {
    if (!p) continue;
    int32_t pid = p->GetPid();
    Result<std::string> nameRead = p->Name();
    std::string name = nameRead.ok() ? std::move(nameRead.value) : std::string();
    Result<std::string> cmdRead = p->Cmdline();
    std::string cmdline = cmdRead.ok() ? std::move(cmdRead.value) : std::string();
    // Done before the selection, so the rule is matched against the fallback name, the same one
    // that is reported.
    if (name.empty()) {
      Result<std::string> exe = p->Exe();
      name = FallbackName(exe.ok() ? exe.value : std::string(), cmdline);
    }
    // Report reads the remaining facts, sockets included, so they are fetched for selected
    // processes only.
    if (!selector.Selects(pid, name, cmdline)) continue;
    // The first match moves the reserved room in, and the test keeps later matches from replacing
    // the list. With no match, Processes stays unset.
    if (!resp.Processes) resp.Processes = std::move(reserved);
    resp.Processes->push_back(Report(*p, pid, std::move(name), std::move(cmdline), hostIP.value));
  }
  // Written once, into the response: each process's record is freed as soon as it is text.
  return rpc::HandlerResult::Ok(json::Encodable::Once(std::move(resp)));
}

}  // namespace hostagent::handler
