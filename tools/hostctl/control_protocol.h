// The messages between a hostctl client and a running serve, over the control socket: framed
// JSON-RPC, one request per connection.
//
//   "agents"  -> result: [{"name","address","connected","last_heartbeat","cpus"}, ...]
//   "call"    {"method","params"?,"agents":[...],"all","timeout_ms"}
//             -> one "answer" notification per picked agent as its answer comes, then the
//                result {"agents":N}; a selection that fails is the error kUnknownAgent
//   "watch"   -> result "watching", then an "event" notification for each connect, disconnect
//                and message of every agent until either side hangs up
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"
#include "tools/hostctl/registry.h"

namespace hostagent::hostctl {

// What the serve reads from a control client: requests are small.
inline constexpr rpc::ReadLimits kControlRequestLimits{1024 * 1024, 64 * 1024};
// The selection named an agent that is not held, or none was held.
inline constexpr int64_t kUnknownAgent = -32001;

struct CallRequest {
  std::string method;
  std::optional<std::string> params;  // JSON text; nullopt: none
  std::vector<std::string> agents;    // names or addresses
  bool all = false;
  int64_t timeoutMs = 30000;
};
void WriteJSON(json::Writer& w, const CallRequest& r);
Result<CallRequest> DecodeCallRequest(std::string_view json);

// One agent's part of a call's outcome: a result, the agent's RPC error, or a failure (no
// answer in time, the connection ended) told by the serve.
struct Answer {
  int64_t index = 0;  // the agent's place in the selection
  std::string agent;
  std::string address;
  int64_t rttMicros = 0;
  std::optional<std::string> result;  // JSON text
  std::optional<rpc::RPCError> error;
  std::string failure;  // non-empty for a failure
};
void WriteJSON(json::Writer& w, const Answer& a);
Result<Answer> DecodeAnswer(std::string_view json);

struct AgentList {
  std::vector<AgentInfo> agents;
};
void WriteJSON(json::Writer& w, const AgentList& l);
Result<std::vector<AgentInfo>> DecodeAgentList(std::string_view json);

struct WatchEvent {
  int64_t time = 0;   // seconds since the Unix epoch
  std::string event;  // "connected", "disconnected" or "notification"
  std::string agent;
  std::string address;
  std::string method;                 // notification
  std::optional<std::string> params;  // notification: JSON text
  std::string reason;                 // disconnected
};
void WriteJSON(json::Writer& w, const WatchEvent& e);
Result<WatchEvent> DecodeWatchEvent(std::string_view json);

}  // namespace hostagent::hostctl
