// agents through a serve: who is held, in what state, and since when.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "pkg/json/value.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/remote_commands.h"
#include "tools/hostctl/show/agent_list.h"

namespace hostagent::hostctl {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Sends one request, waits for its response and shows the list as AgentOrder filters and sorts it.
int RunAgentsRemote(const Options& o, ServeClient& serve, Output& io) {
  serve.Send("agents");
  Result<rpc::Message> m;
  // Messages other than a response are skipped, and each read gets the full kServeGrace again.
  do {
    m = serve.Next(kServeGrace);
    if (!m.ok()) return FailRemote(io, m.err.message());
  } while (!std::holds_alternative<rpc::RPCResponse>(m.value));
  const auto& r = std::get<rpc::RPCResponse>(m.value);
  if (r.error) return FailRemote(io, r.error->message);
  const std::string text = r.result.value_or("null");
  auto list = DecodeAgentList(text);
  if (!list.ok()) return FailRemote(io, list.err.message());
  // One clock reading serves every row, so the ages can be compared.
  const int64_t now = NowSeconds();
  // Positions, not copies: a JSON line needs both the decoded agent and the parsed object at the
  // same index.
  const std::vector<size_t> order = AgentOrder(list.value, o.agentStates);
  std::vector<AgentInfo> shown;
  for (size_t i : order) shown.push_back(list.value[i]);

  std::vector<std::string> lines;
  if (o.json) {
    // Every member the serve sent passes through, so each line is parsed again as it came.
    auto doc = json::Document::Parse(text);
    if (!doc.ok()) return FailRemote(io, doc.err.message());
    const auto& items = doc.value->root().items;
    for (size_t i : order) {
      // Keeps an index from the decoded list from reading past the end of `items`.
      if (i < items.size())
        lines.push_back(AgentJSONLine(*doc.value, items[i], list.value[i], now));
    }
  } else {
    // `shown` can be empty because of the state filter alone, so whether any agent is held is
    // passed separately.
    lines = AgentTableOr("no agent is connected", !list.value.empty(), shown, now, io.width);
  }
  for (const std::string& line : lines) io.out << line << '\n';
  io.out.flush();
  // Only shown agents count: a filter that leaves out stale and lost ones gives kExitOK.
  for (const AgentInfo& a : shown) {
    if (NeedsAttention(a)) return kExitFailure;
  }
  return kExitOK;
}

}  // namespace hostagent::hostctl
