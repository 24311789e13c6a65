// ping, os-info, scan and call through a serve: each picked agent's answer is shown the moment
// the serve passes it on.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/hostctl/answer_printer.h"
#include "tools/hostctl/commands.h"
#include "tools/hostctl/hub/control_protocol.h"
#include "tools/hostctl/hub/registry.h"
#include "tools/hostctl/remote_commands.h"
#include "tools/hostctl/show/socket_report.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
using std::chrono::milliseconds;

// Builds the request without sending it: the command's definition supplies the method and params,
// the options supply the selection and the timeout.
Result<CommandCall> CallOf(const Options& o) {
  Result<CommandCall> out;
  const CommandDef* def = FindCommand(o.command);
  if (def == nullptr) {
    out.err = Error("this command sends no request to agents");
    return out;
  }
  auto params = def->params(o);
  if (!params.ok()) {
    out.err = params.err;
    return out;
  }
  out.value.def = def;
  CallRequest& c = out.value.request;
  c.method = MethodOf(*def, o);
  c.params = params.value;
  c.agents = o.agents;
  c.allNamed = o.allNamed;
  c.all = o.all;
  // The cast drops fractions, so 0.4 ms would become 0; the floor makes it 1.
  c.timeoutMs = o.timeoutGiven ? std::max<int64_t>(
                                     1, std::chrono::duration_cast<milliseconds>(o.timeout).count())
                               : kDefaultCallTimeoutMs;
  return out;
}

// Sends one call and reads until its response. "picked" gives the printer the chosen agents, each
// "answer" goes to it on arrival, and the response ends the run.
int RunCallRemote(const Options& o, ServeClient& serve, Output& io) {
  // Used while no answer has been shown; the status comes from FailureStatus, not from FailRemote.
  auto fail = [&](const std::string& message) {
    FailRemote(io, message);
    return FailureStatus(o);
  };
  auto call = CallOf(o);
  if (!call.ok()) return fail(call.err.message());
  const CommandDef* def = call.value.def;
  const CallRequest& c = call.value.request;
  serve.Send("call", json::Encodable::Of(c));

  // No answer can take longer than the call's own time; past that the serve is stuck.
  const milliseconds wait = milliseconds(c.timeoutMs) + kServeGrace;
  AnswerPrinter printer(o, *def, io);
  for (;;) {
    // The wait starts anew with each message, so it limits silence and not the whole call: with a
    // 5000 ms timeout, 15 s without a message ends it.
    auto m = serve.Next(wait);
    // Once the request is sent, a broken connection or an undecodable message ends through Finish,
    // as the printer has seen the answers so far and returns the exit status.
    if (!m.ok()) return printer.Finish(std::nullopt, m.err);
    if (auto* n = std::get_if<rpc::RPCRequest>(&m.value)) {
      if (n->method == "picked") {
        auto agents = DecodeAgentList(n->params.value_or("null"));
        if (!agents.ok()) return printer.Finish(std::nullopt, agents.err);
        printer.Picked(agents.value);
      } else if (n->method == "answer") {
        auto a = DecodeAnswer(n->params.value_or("null"));
        if (!a.ok()) return printer.Finish(std::nullopt, a.err);
        printer.Add(std::move(a.value));
      }
      // Notifications of other methods are passed over.
      continue;
    }
    auto& r = std::get<rpc::RPCResponse>(m.value);
    if (r.error) {
      // A refused selection, or a busy serve: nothing was asked.
      if (!printer.AnyAnswer()) return fail(r.error->message);
      return printer.Finish(std::nullopt, Error(r.error->message));
    }
    std::optional<CallSummary> summary;
    // A summary that does not decode is no failure: the call has ended, so Finish gets no summary
    // and no error.
    if (auto s = DecodeCallSummary(r.result.value_or("null")); s.ok()) summary = s.value;
    return printer.Finish(summary, Error());
  }
}

}  // namespace hostagent::hostctl
