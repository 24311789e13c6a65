// The answers of several agents shown the moment each arrives: a table whose header is printed
// first and whose column widths are fixed from the picked agents and the terminal, so that rows
// printed one agent at a time line up; or one JSON line per agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/timeutil/duration.h"

namespace hostagent::hostctl {

// An agent picked for a command, as its rows name it. Text as the serve sent it.
struct PickedAgent {
  std::string id;
  std::string name;
  // The scan table's HOST, which has no ADDRESS beside it: the name (the id without one), or
  // "name@address" where another picked agent has that name.
  std::string label;
  std::string address;
  // The hub that holds it, for answers gathered from a fleet; empty otherwise.
  std::string hub = {};
};

// One agent's answer: its result, or what went wrong instead.
struct AgentAnswer {
  PickedAgent agent;
  std::optional<std::string> result;  // raw JSON
  timeutil::Duration rtt{};
  std::optional<int64_t> errorCode;  // the agent's RPC error; unset for a failure (no answer)
  std::string problem;               // without a result: the error's message, or the failure
};

// What a row shows instead of a result: "error CODE: MESSAGE", or the failure.
std::string ProblemText(const AgentAnswer& a);

// The lines shown for one answer, and whether its result could be read.
struct ShownAnswer {
  std::vector<std::string> lines;
  bool ok = true;
};

// How one command shows streamed answers.
class AnswerLayout {
 public:
  virtual ~AnswerLayout() = default;
  // Printed once, before the first answer: the table's header, or nothing.
  virtual std::vector<std::string> Header() const = 0;
  // The lines of one agent's answer. A problem, or a result that cannot be read, is a note in
  // the agent's row (and not ok for the latter).
  virtual ShownAnswer Rows(const AgentAnswer& a) const = 0;
};

// HOST (the name, or the id of an agent without one), ADDRESS, ANSWER ("pong (412µs)").
std::unique_ptr<AnswerLayout> PingLayout(const std::vector<PickedAgent>& picked, size_t width);
// HOST, ADDRESS, OS, ARCH, CPUS.
std::unique_ptr<AnswerLayout> OSInfoLayout(const std::vector<PickedAgent>& picked, size_t width);
// The scan table with a HOST column first: each agent's processes, their sockets laid out as
// RenderSocketTable lays out that agent's rows for `width` with HOST, PID and NAME on every
// socket's line; an agent with no process matched, or with a problem, gets one row that says
// so. Where a row with its socket count would not fit `width`, STARTED takes its short form
// against the local time `now` (seconds since the Unix epoch).
std::unique_ptr<AnswerLayout> ScanLayout(const std::vector<PickedAgent>& picked, size_t width,
                                         int64_t now);
// No header; "name (address): RESULT" with the result as one line of JSON.
std::unique_ptr<AnswerLayout> CallLayout(const std::vector<PickedAgent>& picked, size_t width);

// {"id":...,"agent":NAME,"address":...,"hub":HUB,"result":RESULT} ("hub" only from a fleet)
// or, in place of the result, "error":{"code":C,"message":M} ("code" only for the agent's own
// error). With `withRTT` a result is followed by "rtt_us", the round trip in microseconds (for
// ping, whose answer is its round trip). Fit for a terminal.
std::string AnswerJSONLine(const AgentAnswer& a, bool withRTT = false);

}  // namespace hostagent::hostctl
