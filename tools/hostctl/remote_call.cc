// ping, os-info, scan and call through a serve: each picked agent's answer is shown the moment
// the serve passes it on.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tools/hostctl/commands.h"
#include "tools/hostctl/hub/control_protocol.h"
#include "tools/hostctl/hub/registry.h"
#include "tools/hostctl/remote_commands.h"
#include "tools/hostctl/show/socket_report.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

using std::chrono::milliseconds;

// What a failure that the serve tells in place of an answer starts with when the agent did not
// answer in time.
constexpr std::string_view kNoAnswer = "no answer";

std::string Counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// How the call went, as the closing line tells it.
struct Tally {
  int64_t agents = 0;
  int64_t answered = 0;
  int64_t errors = 0;
  int64_t timeouts = 0;
  int64_t missing = 0;  // picked, and no answer came before the serve ended the call

  std::string Line() const {
    std::string line = "hostctl: " + Counted(agents, "agent", "agents") + ": " +
                       Counted(answered, "answered", "answered") + ", " +
                       Counted(errors, "error", "errors") + ", " +
                       Counted(timeouts, "timeout", "timeouts");
    if (missing > 0) line += ", " + Counted(missing, "not reported", "not reported");
    return line;
  }
};

// The answers of one call as they come: shown at once when the serve has said whom it picked
// (or with --json), else held until the call ends and shown then.
class AnswerPrinter {
 public:
  AnswerPrinter(const Options& o, const CommandDef& def, Output& io) : o_(o), def_(def), io_(io) {
    if (o.command == Command::kSockets) {
      sockets_ = std::make_unique<SocketReport>(o.json, io.width, io.out);
    }
  }

  void Picked(const std::vector<AgentInfo>& agents) {
    if (picked_) return;
    std::vector<std::string> labels = HostLabels(agents);
    picked_.emplace();
    for (size_t i = 0; i < agents.size(); i++) {
      picked_->push_back(PickedAgent{agents[i].id, agents[i].name, labels[i], agents[i].address});
    }
    StartTable();
  }

  void Add(Answer a) {
    if (!seen_.insert(a.index).second) return;  // one answer per agent
    if (a.result) {
      tally_.answered++;
    } else if (!a.error && a.failure.rfind(kNoAnswer, 0) == 0) {
      tally_.timeouts++;
    } else {
      tally_.errors++;
    }
    if (o_.json || layout_ || sockets_) {
      Show(a);
    } else {
      held_.push_back(std::move(a));
    }
  }

  // Shows what was held and the closing line; the exit status. `summary` is the serve's count
  // (nullopt: none came); `broken` why the call ended early (ok: it did not).
  int Finish(const std::optional<CallSummary>& summary, const Error& broken) {
    if (!held_.empty()) {
      std::sort(held_.begin(), held_.end(),
                [](const Answer& a, const Answer& b) { return a.index < b.index; });
      std::vector<AgentInfo> agents;
      for (const Answer& a : held_) agents.push_back(AgentOf(a));
      Picked(agents);
      for (const Answer& a : held_) Show(a);
    }
    const int64_t received = static_cast<int64_t>(seen_.size());
    tally_.agents = std::max<int64_t>(received, picked_ ? std::ssize(*picked_) : 0);
    if (summary) tally_.agents = std::max(tally_.agents, summary->agents);
    tally_.missing = tally_.agents - received;
    // The serve knows best which failures were timeouts, when it counted what we saw.
    if (summary && summary->agents == received && summary->answered == tally_.answered &&
        summary->errors + summary->timeouts == tally_.errors + tally_.timeouts) {
      tally_.errors = summary->errors;
      tally_.timeouts = summary->timeouts;
    }
    if (sockets_) sockets_->Finish();
    if (!broken.ok()) FailRemote(io_, broken.message());
    io_.err << Sanitize(tally_.Line()) << '\n';
    io_.err.flush();
    const bool allAnswered = broken.ok() && tally_.agents > 0 && tally_.missing == 0 &&
                             tally_.answered == tally_.agents && unreadable_ == 0;
    if (sockets_) {
      if (!allAnswered) return kExitAgentFailed;
      return sockets_->matched() ? kExitOK : kExitNoMatch;
    }
    return allAnswered ? kExitOK : kExitFailure;
  }

  bool AnyAnswer() const { return !seen_.empty(); }

 private:
  static AgentInfo AgentOf(const Answer& a) {
    AgentInfo info;
    info.id = a.id;
    info.verified = a.verified;
    info.name = a.agent;
    info.address = a.address;
    return info;
  }

  void StartTable() {
    if (o_.json || sockets_) return;
    layout_ = def_.showMany(*picked_, io_.width);
    Print(layout_->Header());
  }

  PickedAgent PickedOf(const Answer& a) const {
    const auto i = static_cast<size_t>(a.index);
    if (picked_ && a.index >= 0 && i < picked_->size() &&
        (a.id.empty() || (*picked_)[i].id == a.id)) {
      return (*picked_)[i];
    }
    return PickedAgent{a.id, a.agent, a.agent.empty() ? a.id : a.agent, a.address};
  }

  void Show(const Answer& a) {
    AgentAnswer shown{PickedOf(a), a.result, std::chrono::microseconds(a.rttMicros), std::nullopt,
                      a.failure};
    if (a.error) {
      shown.errorCode = a.error->code;
      shown.problem = a.error->message;
    }
    if (sockets_) {
      if (!sockets_->Add(shown)) unreadable_++;
      return;
    }
    if (o_.json) {
      if (!ForJSON(def_, shown)) unreadable_++;
      Print({AnswerJSONLine(shown)});
      return;
    }
    ShownAnswer rows = layout_->Rows(shown);
    if (!rows.ok) unreadable_++;
    Print(rows.lines);
  }

  void Print(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) io_.out << line << '\n';
    io_.out.flush();
  }

  const Options& o_;
  const CommandDef& def_;
  Output& io_;
  std::optional<std::vector<PickedAgent>> picked_;
  std::unique_ptr<AnswerLayout> layout_;
  std::unique_ptr<SocketReport> sockets_;  // sockets: its table or JSON lines
  std::vector<Answer> held_;
  std::set<int64_t> seen_;
  Tally tally_;
  int64_t unreadable_ = 0;  // results that could not be shown
};

}  // namespace

int RunCallRemote(const Options& o, ServeClient& serve, Output& io) {
  auto fail = [&](const std::string& message) {
    FailRemote(io, message);
    return FailureStatus(o);
  };
  const CommandDef* def = FindCommand(o.command);
  if (def == nullptr) return fail("this command sends no request to agents");
  auto params = def->params(o);
  if (!params.ok()) return fail(params.err.message());
  CallRequest c;
  c.method = MethodOf(*def, o);
  c.params = params.value;
  c.agents = o.agents;
  c.allNamed = o.allNamed;
  c.all = o.all;
  c.timeoutMs = o.timeoutGiven ? std::max<int64_t>(
                                     1, std::chrono::duration_cast<milliseconds>(o.timeout).count())
                               : kDefaultCallTimeoutMs;
  serve.Send("call", json::Encodable::Of(c));

  // No answer can take longer than the call's own time; past that the serve is stuck.
  const milliseconds wait = milliseconds(c.timeoutMs) + kServeGrace;
  AnswerPrinter printer(o, *def, io);
  for (;;) {
    auto m = serve.Next(wait);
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
      continue;
    }
    auto& r = std::get<rpc::RPCResponse>(m.value);
    if (r.error) {
      // A refused selection, or a busy serve: nothing was asked.
      if (!printer.AnyAnswer()) return fail(r.error->message);
      return printer.Finish(std::nullopt, Error(r.error->message));
    }
    std::optional<CallSummary> summary;
    if (auto s = DecodeCallSummary(r.result.value_or("null")); s.ok()) summary = s.value;
    return printer.Finish(summary, Error());
  }
}

}  // namespace hostagent::hostctl
