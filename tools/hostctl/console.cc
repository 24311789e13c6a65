#include "tools/hostctl/console.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/json/encodable.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/decode_results.h"
#include "tools/hostctl/commands.h"
#include "tools/hostctl/link/agent_link.h"
#include "tools/hostctl/link/agent_process.h"
#include "tools/hostctl/link/session.h"
#include "tools/hostctl/show/answer_rows.h"
#include "tools/hostctl/show/json_text.h"
#include "tools/hostctl/show/render.h"
#include "tools/hostctl/show/socket_report.h"
#include "tools/hostctl/show/text.h"
#include "utils/fd/socket_timeout.h"

namespace hostagent::hostctl {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PrintLines(std::ostream& os, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) os << line << '\n';
  os.flush();
}

int Fail(Output& io, const Error& e) {
  // Errors can quote what the agent sent.
  io.err << "hostctl: " << Sanitize(e.message()) << '\n';
  io.err.flush();
  return kExitFailure;
}

// A connected agent with the settings of this run.
struct Link {
  Session& session;
  const Options& o;
  Output& io;
  std::string peer;  // the address it dialled from
};

// The one agent of a run, as the JSON lines and the sockets table name it: its address
// without the port as its id and HOST (a serve's id for an agent that reports no machine id),
// no name (the console does not ask for it).
PickedAgent PeerAgent(const std::string& peer) {
  std::string ip = peer;
  if (size_t colon = ip.rfind(':'); colon != std::string::npos) ip.resize(colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return PickedAgent{ip, "", ip, peer, ""};
}

// Sends one request and prints an RPC error; on success leaves the raw result in `result`.
int Request(Link& link, const std::string& method, std::optional<json::Encodable> params,
            std::string* result, timeutil::Duration* rtt = nullptr) {
  auto start = Clock::now();
  Result<rpc::RPCResponse> r = link.session.Call(method, std::move(params), link.o.timeout);
  if (rtt != nullptr) *rtt = Clock::now() - start;
  if (!r.ok()) return Fail(link.io, r.err);
  if (r.value.error) {
    link.io.err << "error " << r.value.error->code << ": " << Sanitize(r.value.error->message)
                << '\n';
    link.io.err.flush();
    return kExitFailure;
  }
  if (!r.value.result) return Fail(link.io, Error("the agent's response holds no result"));
  *result = std::move(*r.value.result);
  return kExitOK;
}

// Sends the command's request and prints the answer as the command shows it.
int RunRequest(Link& link, const CommandDef& def) {
  auto params = def.params(link.o);
  if (!params.ok()) return Fail(link.io, params.err);
  std::optional<json::Encodable> encoded;
  if (params.value) encoded = json::Encodable::Of(json::RawJSON{*params.value});
  std::string result;
  timeutil::Duration rtt{};
  if (Request(link, MethodOf(def, link.o), std::move(encoded), &result, &rtt) != kExitOK) {
    return FailureStatus(link.o);
  }
  AgentAnswer answer{PeerAgent(link.peer), std::move(result), rtt, std::nullopt, ""};
  if (link.o.command == Command::kSockets) {
    SocketReport report(link.o.json, link.io.width, link.io.out);
    const bool readable = report.Add(answer);
    report.Finish();
    if (!readable) return kExitAgentFailed;
    return report.matched() ? kExitOK : kExitNoMatch;
  }
  if (link.o.json) {
    const bool readable = ForJSON(def, answer);
    PrintLines(link.io.out, {AnswerJSONLine(answer, link.o.command == Command::kPing)});
    return readable ? kExitOK : kExitFailure;
  }
  result = std::move(*answer.result);
  auto lines = def.showOne(result, rtt, link.io.width);
  if (!lines.ok()) return Fail(link.io, lines.err);
  PrintLines(link.io.out, lines.value);
  return kExitOK;
}

// One watch event as a JSON line: {"time":...,"event":...,<fields>}.
class JSONEvent {
 public:
  explicit JSONEvent(std::string_view event) {
    w_.BeginObject();
    w_.Key("time");
    w_.Int(NowSeconds());
    w_.Key("event");
    w_.String(event);
  }
  JSONEvent& Str(std::string_view key, std::string_view value) {
    w_.Key(key);
    w_.String(value);
    return *this;
  }
  JSONEvent& Raw(std::string_view key, const std::optional<std::string>& json) {
    w_.Key(key);
    if (json) {
      w_.Raw(*json);
    } else {
      w_.Null();
    }
    return *this;
  }
  void PrintTo(std::ostream& os) {
    w_.EndObject();
    os << SanitizeJSON(w_.str()) << '\n';
    os.flush();
  }

 private:
  json::Writer w_;
};

void ShowNotification(const Options& o, Output& io, const rpc::RPCRequest& n) {
  if (o.json) {
    JSONEvent("notification").Str("method", n.method).Raw("params", n.params).PrintTo(io.out);
    return;
  }
  if (n.method == "system.heartbeat") {
    auto hb = protocol::DecodeHeartbeat(n.params.value_or("null"));
    if (hb.ok()) {
      PrintLines(io.out, {HeartbeatLine(hb.value)});
    } else {
      PrintLines(io.out,
                 {EventLine(NowSeconds(), "heartbeat with bad params: " + hb.err.message())});
    }
    return;
  }
  PrintLines(io.out, {EventLine(NowSeconds(), "notification " + n.method + " " +
                                                  n.params.value_or("(no params)"))});
}

// Shows what one agent sends until it disconnects (true) or the watch is interrupted (false).
bool WatchOne(const Options& o, Output& io, Session& session, const std::string& peer) {
  if (o.json) {
    JSONEvent("connected").Str("peer", peer).PrintTo(io.out);
  } else {
    PrintLines(io.out, {EventLine(NowSeconds(), "agent connected from " + peer)});
  }
  for (;;) {
    Event ev = session.Next(std::nullopt);
    switch (ev.kind) {
      case Event::Kind::kInterrupted:
      case Event::Kind::kTimeout:
        return false;
      case Event::Kind::kClosed:
        if (o.json) {
          JSONEvent("disconnected")
              .Str("peer", peer)
              .Str("reason", ev.err.message())
              .PrintTo(io.out);
        } else {
          PrintLines(io.out, {EventLine(NowSeconds(), "agent " + peer + " disconnected (" +
                                                          ev.err.message() + ")")});
        }
        return true;
      case Event::Kind::kMessage:
        break;
    }
    if (auto* req = std::get_if<rpc::RPCRequest>(&ev.message)) {
      if (req->notification) {
        ShowNotification(o, io, *req);
      } else {
        // The console serves no methods; tell the agent so instead of leaving it waiting.
        session.RefuseRequest(*req);
      }
    }
    // Responses cannot belong to anything: the watch sends no requests.
    // Whoever read the output has gone (a closed pipe, say): the watch ends.
    if (!io.out) return false;
  }
}

// An agent whose link is open: the byte stream to it, and where it dialled from.
struct AgentConn {
  std::unique_ptr<rpc::Transport> transport;
  std::string peer;
};

// The shortest handshake a connection gets near the end of the wait for an agent.
constexpr std::chrono::milliseconds kMinHandshake = std::chrono::seconds(1);

// Waits for the next agent whose link opens: its socket, or the TLS session over it. A
// connection whose handshake fails is reported on the error stream and the wait goes on, so a
// stray or misconfigured peer cannot end it. A handshake is given kHandshakeTimeout at most, and
// no more than what is left of `deadline` (but kMinHandshake at least).
Result<AgentConn> NextAgent(Listener& listener, std::optional<Clock::time_point> deadline,
                            Interrupt& interrupt, const std::function<Error()>& check,
                            const tls::ServerContext* tls, const Options& o, Output& io) {
  Result<AgentConn> out;
  for (;;) {
    auto accepted = listener.Accept(deadline, interrupt, check);
    if (!accepted.ok()) {
      out.err = accepted.err;
      return out;
    }
    fd::SetSendTimeout(accepted.value.fd,
                       std::chrono::duration_cast<std::chrono::microseconds>(o.timeout));
    std::chrono::milliseconds limit = tls::kHandshakeTimeout;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      limit = std::clamp(left, kMinHandshake, tls::kHandshakeTimeout);
    }
    auto transport = OpenAgentTransport(accepted.value.fd, tls, limit, interrupt.fd());
    if (transport.ok()) {
      out.value = AgentConn{std::move(transport.value), accepted.value.peer};
      return out;
    }
    if (transport.err.Is(ErrorKind::kCanceled)) {
      out.err = Error("interrupted", ErrorKind::kCanceled);
      return out;
    }
    io.err << "hostctl: agent " << accepted.value.peer << ": " << Sanitize(transport.err.message())
           << "; waiting for another agent\n";
    io.err.flush();
  }
}

}  // namespace

int FailureStatus(const Options& o) {
  return o.command == Command::kSockets ? kExitAgentFailed : kExitFailure;
}

int RunConsole(const Options& o, Listener& listener, Output& io, Interrupt& interrupt,
               const tls::ServerContext* tls) {
  std::unique_ptr<AgentProcess> agent;
  if (!o.spawnAgent.empty()) {
    // Over TLS the agent takes its HOSTAGENT_TLS_* settings from this process's environment.
    const std::string address = (tls ? "tls://" : "") + listener.AgentAddress();
    auto started = AgentProcess::Start(o.spawnAgent, address);
    if (!started.ok()) {
      Fail(io, started.err);
      return FailureStatus(o);
    }
    agent = std::move(started.value);
  }
  std::function<Error()> agentAlive;
  if (agent) agentAlive = [&agent] { return agent->CheckRunning(); };

  io.err << "waiting for an agent on " << listener.Describe() << (tls ? " (TLS)" : "") << " ...\n";
  io.err.flush();
  auto accepted =
      NextAgent(listener, Clock::now() + std::chrono::duration_cast<Clock::duration>(o.timeout),
                interrupt, agentAlive, tls, o, io);
  int rc = kExitOK;
  if (!accepted.ok()) {
    if (accepted.err.Is(ErrorKind::kDeadlineExceeded)) {
      rc = Fail(io, Error("no agent connected to " + listener.Display() + " within " +
                          timeutil::FormatDuration(o.timeout)));
    } else {
      rc = Fail(io, accepted.err.Wrap("while waiting for an agent: "));
    }
    rc = FailureStatus(o);
  } else if (o.command != Command::kWatch) {
    Session session(std::move(accepted.value.transport), interrupt);
    Link link{session, o, io, accepted.value.peer};
    if (const CommandDef* def = FindCommand(o.command)) rc = RunRequest(link, *def);
  } else {
    AgentConn next = std::move(accepted.value);
    for (;;) {
      bool disconnected;
      {
        Session session(std::move(next.transport), interrupt);
        disconnected = WatchOne(o, io, session, next.peer);
      }
      if (!io.out) {
        rc = Fail(io, Error(std::string(kOutputFailed)));
        break;
      }
      if (!disconnected) break;
      auto again = NextAgent(listener, std::nullopt, interrupt, agentAlive, tls, o, io);
      if (!again.ok()) {
        if (!again.err.Is(ErrorKind::kCanceled)) rc = Fail(io, again.err);
        break;
      }
      next = std::move(again.value);
    }
  }
  if (agent) agent->Stop();
  return rc;
}

}  // namespace hostagent::hostctl
