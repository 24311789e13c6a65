#include "tools/hostctl/remote.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/json/encodable.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/decode_results.h"
#include "pkg/rpc/stream.h"
#include "tools/hostctl/hub/control_protocol.h"
#include "tools/hostctl/hub/registry.h"
#include "tools/hostctl/link/session.h"
#include "tools/hostctl/show/host_table.h"
#include "tools/hostctl/show/render.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

using namespace std::chrono_literals;

// What the client accepts from the serve in one message: an agent's scan answer, as large as
// the one-shot console takes it, with room for the serve's wrapping.
constexpr rpc::ReadLimits kFromServe{kScanReplyLimits.maxBody + 64 * 1024,
                                     kScanReplyLimits.maxValues + 1024};
// The serve bounds each agent's wait itself; this is for a serve that stops answering.
constexpr auto kServeGrace = 10s;

int Fail(Output& io, const std::string& message) {
  io.err << "hostctl: " << Sanitize(message) << '\n';
  io.err.flush();
  return kExitFailure;
}

void PrintLines(std::ostream& os, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) os << line << '\n';
  os.flush();
}

void SetReceiveTimeout(int fd, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends one request to the serve and reads up to its response, handing every notification on
// the way to `onNotification` (false ends the exchange with an error).
Result<rpc::RPCResponse> Ask(rpc::MessageStream& s, const Interrupt& interrupt,
                             const std::string& method, std::optional<json::Encodable> params,
                             const std::function<Error(const rpc::RPCRequest&)>& onNotification) {
  Result<rpc::RPCResponse> out;
  rpc::OutgoingMessage req;
  req.kind = rpc::OutgoingMessage::Kind::kRequest;
  req.id = rpc::RequestID::Number(1);
  req.method = method;
  req.params = std::move(params);
  if (Error e = s.WriteMessage(req)) {
    out.err = e.Wrap("cannot reach the serve: ");
    return out;
  }
  for (;;) {
    auto m = s.ReadMessage();
    if (!m.ok()) {
      out.err = interrupt.Raised() ? Error("interrupted", ErrorKind::kCanceled)
                                   : m.err.Wrap("the serve's connection ended: ");
      return out;
    }
    if (auto* n = std::get_if<rpc::RPCRequest>(&m.value)) {
      if (Error e = onNotification(*n)) {
        out.err = e;
        return out;
      }
      continue;
    }
    out.value = std::move(std::get<rpc::RPCResponse>(m.value));
    return out;
  }
}

std::string ErrorText(const Answer& a) {
  if (a.error) return "error " + std::to_string(a.error->code) + ": " + a.error->message;
  return a.failure;
}

// One agent's answer, shown as the one-shot command shows it.
int ShowSingle(const Options& o, Output& io, const Answer& a) {
  if (a.error) {
    io.err << "error " << a.error->code << ": " << Sanitize(a.error->message) << '\n';
    io.err.flush();
    return kExitFailure;
  }
  if (!a.result) return Fail(io, a.failure);
  const std::string& result = *a.result;
  if (o.json || o.command == Command::kCall) {
    io.out << result << '\n';
    io.out.flush();
    return kExitOK;
  }
  switch (o.command) {
    case Command::kPing: {
      auto answer = protocol::DecodeStringResult(result);
      if (!answer.ok()) return Fail(io, answer.err.message());
      PrintLines(io.out, {PingLine(answer.value, std::chrono::microseconds(a.rttMicros))});
      return kExitOK;
    }
    case Command::kOSInfo: {
      auto members = protocol::DecodeObjectMembers(result);
      if (!members.ok()) return Fail(io, members.err.message());
      PrintLines(io.out, KeyValueLines(members.value));
      return kExitOK;
    }
    case Command::kScan: {
      auto scan = protocol::DecodeScanResult(result);
      if (!scan.ok()) return Fail(io, scan.err.message());
      PrintLines(io.out, ScanTable(scan.value, io.width));
      return kExitOK;
    }
    default:
      return kExitOK;
  }
}

// Several agents' answers: one JSON object per agent, or a merged table.
int ShowMerged(const Options& o, Output& io, const std::vector<Answer>& answers) {
  int rc = kExitOK;
  for (const Answer& a : answers) {
    if (!a.result) rc = kExitFailure;
  }
  if (o.json) {
    for (const Answer& a : answers) {
      json::Writer w;
      w.BeginObject();
      w.Key("agent");
      w.String(a.agent);
      w.Key("address");
      w.String(a.address);
      if (a.result) {
        w.Key("result");
        w.Raw(*a.result);
      } else {
        w.Key("error");
        w.BeginObject();
        if (a.error) {
          w.Key("code");
          w.Int(a.error->code);
        }
        w.Key("message");
        w.String(a.error ? a.error->message : a.failure);
        w.EndObject();
      }
      w.EndObject();
      io.out << w.str() << '\n';
    }
    io.out.flush();
    return rc;
  }

  std::vector<AgentInfo> infos;
  for (const Answer& a : answers) {
    AgentInfo info;
    info.id = a.id;
    info.name = a.agent;
    info.address = a.address;
    infos.push_back(std::move(info));
  }
  // The scan table shows no address column, so equal names take their address.
  std::vector<std::string> labels = HostLabels(infos);
  for (std::string& l : labels) l = Sanitize(l);

  switch (o.command) {
    case Command::kScan: {
      std::vector<HostScan> hosts;
      for (size_t i = 0; i < answers.size(); i++) {
        HostScan h{labels[i], {}, std::nullopt};
        if (!answers[i].result) {
          h.note = ErrorText(answers[i]);
        } else if (auto scan = protocol::DecodeScanResult(*answers[i].result); scan.ok()) {
          h.scan = std::move(scan.value);
        } else {
          h.note = scan.err.message();
          rc = kExitFailure;
        }
        hosts.push_back(std::move(h));
      }
      PrintLines(io.out, HostScanTable(hosts, io.width));
      return rc;
    }
    case Command::kPing: {
      std::vector<NotedRow> rows;
      for (size_t i = 0; i < answers.size(); i++) {
        NotedRow row{{Sanitize(answers[i].agent), Sanitize(answers[i].address)}, std::nullopt};
        std::optional<Result<std::string>> pong;
        if (answers[i].result) pong = protocol::DecodeStringResult(*answers[i].result);
        if (pong && pong->ok()) {
          row.cells.push_back(
              PingLine(pong->value, std::chrono::microseconds(answers[i].rttMicros)));
        } else {
          row.note = pong ? pong->err.message() : ErrorText(answers[i]);
          if (pong) rc = kExitFailure;
        }
        rows.push_back(std::move(row));
      }
      PrintLines(io.out, RenderNotedTable({{"HOST", false}, {"ADDRESS", false}, {"ANSWER", false}},
                                          rows, io.width));
      return rc;
    }
    case Command::kOSInfo: {
      std::vector<Column> columns = {{"HOST", false}, {"ADDRESS", false}};
      std::vector<std::string> keys;
      std::vector<NotedRow> rows;
      for (size_t i = 0; i < answers.size(); i++) {
        NotedRow row{{Sanitize(answers[i].agent), Sanitize(answers[i].address)}, std::nullopt};
        std::optional<Result<std::vector<std::pair<std::string, std::string>>>> members;
        if (answers[i].result) members = protocol::DecodeObjectMembers(*answers[i].result);
        if (!members || !members->ok()) {
          row.note = members ? members->err.message() : ErrorText(answers[i]);
          if (members) rc = kExitFailure;
          rows.push_back(std::move(row));
          continue;
        }
        for (const auto& [key, value] : members->value) {
          auto at = std::find(keys.begin(), keys.end(), key);
          size_t col = static_cast<size_t>(at - keys.begin());
          if (at == keys.end()) keys.push_back(key);
          if (row.cells.size() < col + 3) row.cells.resize(col + 3, "-");
          row.cells[col + 2] = Sanitize(value);
        }
        rows.push_back(std::move(row));
      }
      for (const std::string& k : keys) columns.push_back(Column{Sanitize(k), false});
      for (NotedRow& row : rows) {
        if (!row.note) row.cells.resize(columns.size(), "-");
      }
      PrintLines(io.out, RenderNotedTable(columns, rows, io.width));
      return rc;
    }
    default:
      for (size_t i = 0; i < answers.size(); i++) {
        io.out << Sanitize(answers[i].agent) << " (" << Sanitize(answers[i].address) << "): "
               << (answers[i].result ? *answers[i].result : Sanitize(ErrorText(answers[i])))
               << '\n';
      }
      io.out.flush();
      return rc;
  }
}

int RunCallRemote(const Options& o, rpc::MessageStream& s, int fd, Output& io,
                  Interrupt& interrupt) {
  CallRequest c;
  switch (o.command) {
    case Command::kPing:
      c.method = "ping";
      break;
    case Command::kOSInfo:
      c.method = "system.os_info";
      break;
    case Command::kScan: {
      c.method = "process.scan";
      auto params = json::Marshal(json::Encodable::Of(protocol::ScanRequest{o.rule}));
      if (!params.ok()) return Fail(io, params.err.message());
      c.params = params.value;
      break;
    }
    default:
      c.method = o.method;
      c.params = o.params;
      break;
  }
  c.agents = o.agents;
  c.allNamed = o.allNamed;
  c.all = o.all;
  c.timeoutMs = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout).count());
  SetReceiveTimeout(fd, std::chrono::duration_cast<std::chrono::microseconds>(o.timeout) +
                            std::chrono::microseconds(kServeGrace));

  std::vector<Answer> answers;
  auto r = Ask(s, interrupt, "call", json::Encodable::Of(c), [&](const rpc::RPCRequest& n) {
    if (n.method != "answer") return Error();
    auto a = DecodeAnswer(n.params.value_or("null"));
    if (!a.ok()) return a.err;
    answers.push_back(std::move(a.value));
    return Error();
  });
  if (!r.ok()) return Fail(io, r.err.message());
  if (r.value.error) return Fail(io, r.value.error->message);
  std::sort(answers.begin(), answers.end(),
            [](const Answer& a, const Answer& b) { return a.index < b.index; });
  if (answers.empty()) return Fail(io, "the serve sent no answer");
  if (answers.size() == 1) return ShowSingle(o, io, answers[0]);
  return ShowMerged(o, io, answers);
}

int RunAgentsRemote(const Options& o, rpc::MessageStream& s, int fd, Output& io,
                    Interrupt& interrupt) {
  SetReceiveTimeout(fd, kServeGrace);
  auto r =
      Ask(s, interrupt, "agents", std::nullopt, [](const rpc::RPCRequest&) { return Error(); });
  if (!r.ok()) return Fail(io, r.err.message());
  if (r.value.error || !r.value.result) return Fail(io, "the serve did not list its agents");
  auto list = DecodeAgentList(*r.value.result);
  if (!list.ok()) return Fail(io, list.err.message());
  if (o.json) {
    for (const AgentInfo& a : list.value) {
      AgentList one{{a}};
      auto text = json::Marshal(json::Encodable::Of(one));
      // The one-element array's object, on a line of its own.
      if (text.ok()) io.out << text.value.substr(1, text.value.size() - 2) << '\n';
    }
    io.out.flush();
    return kExitOK;
  }
  if (list.value.empty()) {
    PrintLines(io.out, {"no agent is connected"});
    return kExitOK;
  }
  std::vector<std::vector<std::string>> rows;
  for (const AgentInfo& a : list.value) {
    rows.push_back({Sanitize(a.name), Sanitize(a.address), FormatLocalSeconds(a.connectedAt),
                    a.lastHeartbeat > 0 ? FormatLocalSeconds(a.lastHeartbeat) : "-",
                    a.cpus >= 0 ? std::to_string(a.cpus) : "-"});
  }
  PrintLines(io.out, RenderTable({{"NAME", false},
                                  {"ADDRESS", false},
                                  {"CONNECTED", false},
                                  {"LAST HEARTBEAT", false},
                                  {"CPUS", true}},
                                 rows, io.width));
  return kExitOK;
}

std::string EventText(const WatchEvent& e) {
  if (e.event == "connected") return EventLine(e.time, "agent connected from " + e.address);
  if (e.event == "disconnected") {
    return EventLine(e.time, "agent " + e.address + " disconnected (" + e.reason + ")");
  }
  if (e.method == "system.heartbeat") {
    auto hb = protocol::DecodeHeartbeat(e.params.value_or("null"));
    if (hb.ok()) return HeartbeatLine(hb.value);
    return EventLine(e.time, "heartbeat with bad params: " + hb.err.message());
  }
  return EventLine(e.time, "notification " + e.method + " " + e.params.value_or("(no params)"));
}

int RunWatchRemote(const Options& o, rpc::MessageStream& s, Output& io, Interrupt& interrupt) {
  io.err << "watching the agents of the serve ...\n";
  io.err.flush();
  auto r = Ask(s, interrupt, "watch", std::nullopt, [](const rpc::RPCRequest&) { return Error(); });
  if (!r.ok()) return interrupt.Raised() ? kExitOK : Fail(io, r.err.message());
  if (r.value.error) return Fail(io, r.value.error->message);
  for (;;) {
    auto m = s.ReadMessage();
    if (!m.ok()) {
      if (interrupt.Raised()) return kExitOK;
      return Fail(io, m.err.Wrap("the serve's connection ended: ").message());
    }
    auto* n = std::get_if<rpc::RPCRequest>(&m.value);
    if (n == nullptr || n->method != "event") continue;
    if (o.json) {
      io.out << n->params.value_or("null") << '\n';
      io.out.flush();
      continue;
    }
    auto e = DecodeWatchEvent(n->params.value_or("null"));
    if (!e.ok()) continue;
    PrintLines(io.out, {Sanitize(e.value.agent) + ": " + EventText(e.value)});
  }
}

}  // namespace

int RunRemote(const Options& o, int fd, Output& io, Interrupt& interrupt) {
  rpc::MessageStream s(fd);
  s.SetReadLimits(kFromServe);
  // A stop request ends any wait on the serve.
  interrupt.SetWaker([&s] { s.Close(); });
  int rc;
  switch (o.command) {
    case Command::kAgents:
      rc = RunAgentsRemote(o, s, fd, io, interrupt);
      break;
    case Command::kWatch:
      rc = RunWatchRemote(o, s, io, interrupt);
      break;
    default:
      rc = RunCallRemote(o, s, fd, io, interrupt);
      break;
  }
  interrupt.ClearWaker();
  return rc;
}

}  // namespace hostagent::hostctl
