// The answers of one call to several agents, shown as they come: a table laid out once the
// picked agents are known (held until then), one JSON object per agent, or the sockets report;
// then the closing tally on the error stream. Fed by a serve's control socket or by a fleet of
// hubs alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/hostctl/commands.h"
#include "tools/hostctl/console.h"
#include "tools/hostctl/control/agents.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/options.h"
#include "tools/hostctl/show/answer_rows.h"
#include "tools/hostctl/show/socket_report.h"

namespace hostagent::hostctl {

// How the call went, as the closing line tells it.
struct Tally {
  int64_t agents = 0;
  int64_t answered = 0;
  int64_t errors = 0;
  int64_t timeouts = 0;
  int64_t missing = 0;  // picked, and no answer came before the serve ended the call

  std::string Line() const;
};

class AnswerPrinter {
 public:
  AnswerPrinter(const Options& o, const CommandDef& def, Output& io);

  // The agents picked, in the order of the answers' indexes; the first call lays the table out
  // and shows the answers held so far. Agents from a fleet carry their hub in their label.
  void Picked(const std::vector<AgentInfo>& agents);
  // One agent's answer (a second one for the same index is ignored).
  void Add(Answer a);
  // Shows what was held and the closing line; the exit status. `summary` is the serve's count
  // (nullopt: none came); `broken` why the call ended early (ok: it did not).
  int Finish(const std::optional<CallSummary>& summary, const Error& broken);

  bool AnyAnswer() const { return !seen_.empty(); }

 private:
  static AgentInfo AgentOf(const Answer& a);
  void StartTable();
  PickedAgent PickedOf(const Answer& a) const;
  void Show(const Answer& a);
  void Print(const std::vector<std::string>& lines);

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

}  // namespace hostagent::hostctl
