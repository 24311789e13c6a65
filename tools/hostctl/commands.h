// The commands that send one request to an agent: what each sends and how its answer is shown,
// by the one-shot console (one agent) and through a serve (an agent's answer among many).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/options.h"
#include "tools/hostctl/show/answer_rows.h"

namespace hostagent::hostctl {

struct CommandDef {
  Command command;
  std::string_view method;  // empty: the method named on the command line (call)
  // The params sent, as JSON text; nullopt: none.
  Result<std::optional<std::string>> (*params)(const Options& o);
  // The one-shot console's lines for the agent's result (without --json).
  Result<std::vector<std::string>> (*showOne)(const std::string& result, timeutil::Duration rtt,
                                              size_t width);
  // How a serve's streamed answers are shown (without --json).
  std::unique_ptr<AnswerLayout> (*showMany)(const std::vector<PickedAgent>& picked, size_t width);
  // The result as --json shows it, from the agent's result; null: as the agent sent it.
  Result<std::string> (*jsonResult)(const std::string& result) = nullptr;
};

// The definition of `c`; null for the commands that send no single request (watch, serve,
// agents). That of sockets has no showOne and showMany: SocketReport shows its answers.
const CommandDef* FindCommand(Command c);

// The method `def` sends for the command line `o`.
std::string MethodOf(const CommandDef& def, const Options& o);

// The call `o` asks of a serve or of a fleet's hubs: the method and params of `def`, the agents
// picked, and the time each agent is given: --timeout (1ms at least), else the serve's default.
// The error is that of the params.
Result<CallRequest> CallRequestOf(const CommandDef& def, const Options& o);

// The result --json shows for `a` (the console's own shape where `def` has one): `a` itself, or
// with its result rewritten; a result that cannot be read becomes a problem (false).
bool ForJSON(const CommandDef& def, AgentAnswer& a);

}  // namespace hostagent::hostctl
