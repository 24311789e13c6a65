/*
 * Shows the answers of one call while they arrive, then prints a tally and works out the exit
 * status. Add counts an answer and either shows it at once (JSON, sockets or a table already laid
 * out) or holds it until Picked has built the layout. Finish comes last: it lays the table out
 * from the held answers if no selection ever came, settles the counts and compares them with the
 * serve's own.
 */
#include "tools/hostctl/answer_printer.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

#include "tools/hostctl/remote_commands.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

// What a failure that the serve tells in place of an answer starts with when the agent did not
// answer in time.
constexpr std::string_view kNoAnswer = "no answer";

std::string Counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "name@hub" for an agent held by a hub of a fleet.
std::string WithHub(std::string label, const std::string& hub) {
  if (!hub.empty()) label += "@" + hub;
  return label;
}

}  // namespace

// Three agents, two answers and one timeout read "hostctl: 3 agents: 2 answered, 0 errors, 1
// timeout"; the "not reported" part appears only when it is not zero.
std::string Tally::Line() const {
  std::string line = "hostctl: " + Counted(agents, "agent", "agents") + ": " +
                     Counted(answered, "answered", "answered") + ", " +
                     Counted(errors, "error", "errors") + ", " +
                     Counted(timeouts, "timeout", "timeouts");
  if (missing > 0) line += ", " + Counted(missing, "not reported", "not reported");
  return line;
}

// The options, the command and the output are kept by reference and must outlive the printer.
// Whether sockets_ is set is what later selects the sockets report; it is given the JSON flag
// itself, so Show asks for it before looking at o_.json.
AnswerPrinter::AnswerPrinter(const Options& o, const CommandDef& def, Output& io)
    : o_(o), def_(def), io_(io) {
  if (o.command == Command::kSockets) {
    sockets_ = std::make_unique<SocketReport>(o.json, io.width, io.out);
  }
}

void AnswerPrinter::Picked(const std::vector<AgentInfo>& agents) {
  if (picked_) return;
  std::vector<std::string> labels = HostLabels(agents);
  picked_.emplace();
  for (size_t i = 0; i < agents.size(); i++) {
    picked_->push_back(PickedAgent{agents[i].id, agents[i].name, WithHub(labels[i], agents[i].hub),
                                   agents[i].address, agents[i].hub});
  }
  StartTable();
  // Without a layout the output is JSON or the sockets report, and Add never holds answers for
  // those.
  if (!layout_) return;
  // Answers that came before the layout, in the order of the selection.
  std::vector<Answer> held = std::move(held_);
  held_.clear();
  std::sort(held.begin(), held.end(),
            [](const Answer& a, const Answer& b) { return a.index < b.index; });
  for (const Answer& a : held) Show(a);
}

void AnswerPrinter::Add(Answer a) {
  // Ignored before the tally is touched, so a repeat cannot count twice.
  if (!seen_.insert(a.index).second) return;  // one answer per agent
  // A result counts as answered whatever else is set. A timeout needs both no error from the agent
  // and a failure text that starts with "no answer"; the rest are errors.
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

int AnswerPrinter::Finish(const std::optional<CallSummary>& summary, const Error& broken) {
  // Answers are still held only when no selection came, so one is made from the answers
  // themselves, in index order.
  if (!held_.empty()) {
    std::sort(held_.begin(), held_.end(),
              [](const Answer& a, const Answer& b) { return a.index < b.index; });
    std::vector<AgentInfo> agents;
    for (const Answer& a : held_) agents.push_back(AgentOf(a));
    Picked(agents);
    for (const Answer& a : held_) Show(a);
    held_.clear();
  }
  const int64_t received = static_cast<int64_t>(seen_.size());
  // The largest of the known counts wins: 3 answers received, 5 agents picked and a summary of 4
  // give 5 agents, 2 of them missing.
  tally_.agents = std::max<int64_t>(received, picked_ ? std::ssize(*picked_) : 0);
  if (summary) tally_.agents = std::max(tally_.agents, summary->agents);
  tally_.missing = tally_.agents - received;
  // The serve knows best which failures were timeouts, when it counted what we saw.
  if (summary && summary->agents == received && summary->answered == tally_.answered &&
      summary->errors + summary->timeouts == tally_.errors + tally_.timeouts) {
    // Only the split changes, since the condition demands equal sums: 2 errors and 0 timeouts here
    // may become 1 and 1.
    tally_.errors = summary->errors;
    tally_.timeouts = summary->timeouts;
  }
  if (sockets_) sockets_->Finish();
  if (!broken.ok()) FailRemote(io_, broken.message());
  io_.err << Sanitize(tally_.Line()) << '\n';
  io_.err.flush();
  // A call that reached no agent is not a success, nor is one with a result that could not be
  // shown.
  const bool allAnswered = broken.ok() && tally_.agents > 0 && tally_.missing == 0 &&
                           tally_.answered == tally_.agents && unreadable_ == 0;
  if (sockets_) {
    // An agent that failed outranks an empty match, because its sockets are unknown; "no match" is
    // reported only once every agent has answered.
    if (!allAnswered) return kExitAgentFailed;
    return sockets_->matched() ? kExitOK : kExitNoMatch;
  }
  return allAnswered ? kExitOK : kExitFailure;
}

AgentInfo AnswerPrinter::AgentOf(const Answer& a) {
  AgentInfo info;
  info.id = a.id;
  info.verified = a.verified;
  info.name = a.agent;
  info.address = a.address;
  info.hubID = a.hubID;
  info.hub = a.hub;
  return info;
}

// Needs picked_ to be set, which Picked does just before calling this.
void AnswerPrinter::StartTable() {
  if (o_.json || sockets_) return;
  layout_ = def_.showMany(*picked_, io_.width);
  Print(layout_->Header());
}

PickedAgent AnswerPrinter::PickedOf(const Answer& a) const {
  const auto i = static_cast<size_t>(a.index);
  // The index alone is not enough: after a selection rebuilt in Finish from answers 0 and 2, index
  // 2 lies outside the two entries. An id that differs also rejects the entry, and the agent is
  // then described from the answer itself.
  if (picked_ && a.index >= 0 && i < picked_->size() &&
      (a.id.empty() || (*picked_)[i].id == a.id)) {
    return (*picked_)[i];
  }
  return PickedAgent{a.id, a.agent, WithHub(a.agent.empty() ? a.id : a.agent, a.hub), a.address,
                     a.hub};
}

void AnswerPrinter::Show(const Answer& a) {
  AgentAnswer shown{PickedOf(a), a.result, std::chrono::microseconds(a.rttMicros), std::nullopt,
                    a.failure};
  if (a.error) {
    // The agent's own error message replaces the failure text set above.
    shown.errorCode = a.error->code;
    shown.problem = a.error->message;
  }
  if (sockets_) {
    if (!sockets_->Add(shown)) unreadable_++;
    return;
  }
  if (o_.json) {
    // A result that cannot be shown still gets its JSON line, but it spoils the exit status.
    if (!ForJSON(def_, shown)) unreadable_++;
    Print({AnswerJSONLine(shown, o_.command == Command::kPing)});
    return;
  }
  ShownAnswer rows = layout_->Rows(shown);
  if (!rows.ok) unreadable_++;
  Print(rows.lines);
}

// Flushed after each answer, so a reader on a pipe sees it when it comes.
void AnswerPrinter::Print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) io_.out << line << '\n';
  io_.out.flush();
}

}  // namespace hostagent::hostctl
