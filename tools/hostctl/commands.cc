/*
 * Ties each single-request command to the functions that build its params and present its result,
 * so adding such a command mostly means adding a table row. A caller looks the row up with
 * FindCommand, then either runs its params and showOne functions itself or has CallRequestOf pack
 * the request for a serve. With --json, ForJSON replaces the row's display function. Failures to
 * encode or decode travel back in the err of a Result.
 */
#include "tools/hostctl/commands.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "pkg/json/encodable.h"
#include "pkg/protocol/decode_results.h"
#include "pkg/protocol/methods.h"
#include "tools/hostctl/show/console_json.h"
#include "tools/hostctl/show/json_text.h"
#include "tools/hostctl/show/render.h"

namespace hostagent::hostctl {
namespace {

using Lines = Result<std::vector<std::string>>;
using Params = Result<std::optional<std::string>>;

// Success with an empty optional: no params are sent at all, which differs from sending an empty
// text.
Params NoParams(const Options&) {
  return Params{};
}

Params ScanParams(const Options& o) {
  Params out;
  auto text = json::Marshal(json::Encodable::Of(protocol::ScanRequest{o.rule}));
  if (!text.ok()) {
    out.err = text.err;
    return out;
  }
  out.value = std::move(text.value);
  return out;
}

Params SocketParams(const Options& o) {
  Params out;
  out.value = SocketListParams(o.sockets);
  return out;
}

Params CallParams(const Options& o) {
  Params out;
  out.value = o.params;
  return out;
}

// Carries an error over to the Lines type, since a Result of another value type cannot be returned
// as it is. Call it only once r has failed.
template <class T>
Lines Failed(const Result<T>& r) {
  Lines out;
  out.err = r.err;
  return out;
}

Lines ShowPing(const std::string& result, timeutil::Duration rtt, size_t) {
  auto answer = protocol::DecodeStringResult(result);
  if (!answer.ok()) return Failed(answer);
  return Lines{{PingLine(answer.value, rtt)}, Error()};
}

Lines ShowOSInfo(const std::string& result, timeutil::Duration, size_t) {
  auto members = protocol::DecodeObjectMembers(result);
  if (!members.ok()) return Failed(members);
  return Lines{KeyValueLines(members.value), Error()};
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Lines ShowScan(const std::string& result, timeutil::Duration, size_t width) {
  auto scan = protocol::DecodeScanResult(result);
  if (!scan.ok()) return Failed(scan);
  return Lines{ScanTable(scan.value, width, NowSeconds()), Error()};
}

// Fits ScanLayout's extra time argument to the showMany signature. The clock is read once, when
// the layout is made, not for each answer.
std::unique_ptr<AnswerLayout> ScanRowsNow(const std::vector<PickedAgent>& picked, size_t width) {
  return ScanLayout(picked, width, NowSeconds());
}

Result<std::string> ScanJSON(const std::string& result) {
  Result<std::string> out;
  auto scan = protocol::DecodeScanResult(result);
  if (!scan.ok()) {
    out.err = scan.err;
    return out;
  }
  out.value = ScanResultJSON(scan.value);
  return out;
}

// The result of a freely named method has no known shape, so it is not decoded and this step
// reports no error.
Lines ShowRaw(const std::string& result, timeutil::Duration, size_t) {
  return Lines{{SanitizeJSON(result)}, Error()};
}

// Rows that leave out the last entry get a null jsonResult. A caller must handle sockets before it
// reaches the null showOne, as RunRequest does.
constexpr CommandDef kCommands[] = {
    {Command::kPing, "ping", NoParams, ShowPing, PingLayout},
    {Command::kOSInfo, "system.os_info", NoParams, ShowOSInfo, OSInfoLayout},
    {Command::kScan, "process.scan", ScanParams, ShowScan, ScanRowsNow, ScanJSON},
    {Command::kSockets, "socket.list", SocketParams, nullptr, nullptr},
    {Command::kCall, "", CallParams, ShowRaw, CallLayout},
};
// A mistyped method breaks the build instead of failing at run time. The empty one is exempt
// because the command line supplies it.
static_assert(std::ranges::all_of(kCommands,
                                  [](const CommandDef& d) {
                                    return d.method.empty() || protocol::IsMethod(d.method);
                                  }),
              "a command sends a method the agent has");

}  // namespace

const CommandDef* FindCommand(Command c) {
  for (const CommandDef& def : kCommands) {
    if (def.command == c) return &def;
  }
  return nullptr;
}

std::string MethodOf(const CommandDef& def, const Options& o) {
  return def.method.empty() ? o.method : std::string(def.method);
}

Result<CallRequest> CallRequestOf(const CommandDef& def, const Options& o) {
  Result<CallRequest> out;
  auto params = def.params(o);
  if (!params.ok()) {
    out.err = params.err;
    return out;
  }
  CallRequest& c = out.value;
  c.method = MethodOf(def, o);
  c.params = std::move(params.value);
  c.agents = o.agents;
  c.allNamed = o.allNamed;
  c.all = o.all;
  const int64_t givenMs = std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout).count();
  // The cast above truncates, so a given timeout of 500us becomes 0ms and is raised to 1 here,
  // while 1500us becomes 1.
  c.timeoutMs = o.timeoutGiven ? std::max<int64_t>(1, givenMs) : kDefaultCallTimeoutMs;
  return out;
}

// True means only that nothing failed to decode: an answer without a result, such as an agent's
// error, also passes through unchanged.
bool ForJSON(const CommandDef& def, AgentAnswer& a) {
  if (!a.result || def.jsonResult == nullptr) return true;
  auto shaped = def.jsonResult(*a.result);
  if (shaped.ok()) {
    a.result = std::move(shaped.value);
    return true;
  }
  // The unreadable result is dropped so that the answer carries the problem alone, not both.
  a.result.reset();
  a.errorCode.reset();
  a.problem = shaped.err.message();
  return false;
}

}  // namespace hostagent::hostctl
