// The messages between a hostctl client and a running serve, over the control socket: framed
// JSON-RPC, one request per connection.
//
//   "agents"  -> result: [{"id","verified","conflict","name","address","state","connected",
//                "last_heartbeat","last_seen","cpus"}, ...], lost agents included
//   "call"    {"method","params"?,"agents":[...],"all_named":[...],"all","timeout_ms"}
//             -> one "answer" notification per picked agent the moment its answer (or its
//                failure) is known, then the result {"agents":N,"answered":A,"errors":E,
//                "timeouts":T}; a selection that fails is the error kUnknownAgent
//   "watch"   -> result "watching", then an "event" notification for each connect, disconnect
//                and message of every agent, and a "dropped" notification {"count":N} before
//                the next event whenever N events were dropped for a client that fell behind,
//                until either side hangs up
//
// A client that comes while every slot is taken gets the error kBusy (id null) and is closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/transcode.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"
#include "tools/hostctl/control/agents.h"

namespace hostagent::hostctl {

// What the serve reads from a control client: requests are small.
inline constexpr rpc::ReadLimits kControlRequestLimits{1024 * 1024, 64 * 1024};
// The selection named an agent that is not held, or none was held.
inline constexpr int64_t kUnknownAgent = -32001;
// Every control slot is taken.
inline constexpr int64_t kBusy = -32002;
// The time a remote command waits for the agents' answers unless --timeout says otherwise.
inline constexpr int64_t kDefaultCallTimeoutMs = 10000;

struct CallRequest {
  std::string method;
  std::optional<std::string> params;  // JSON text; nullopt: none
  std::vector<std::string> agents;    // ids, names or addresses
  std::vector<std::string> allNamed;  // names whose every agent is picked
  bool all = false;
  int64_t timeoutMs = kDefaultCallTimeoutMs;
  // A fleet console's random text, echoed in every reply to this request; "": none (the
  // control socket's clients send none).
  std::string nonce;
};
void WriteJSON(json::Writer& w, const CallRequest& r);
Result<CallRequest> DecodeCallRequest(std::string_view json);

// One agent's part of a call's outcome: a result, the agent's RPC error, or a failure (no
// answer in time, the connection ended) told by the serve.
struct Answer {
  int64_t index = 0;  // the agent's place in the selection
  std::string id;     // the agent's id, and whether it is verified
  bool verified = false;
  std::string agent;  // its name
  std::string address;
  int64_t rttMicros = 0;
  std::optional<std::string> result;  // JSON text
  std::optional<rpc::RPCError> error;
  std::string failure;  // non-empty for a failure
  // The hub that holds the agent, when answers come from a fleet of hubs; empty otherwise.
  std::string hubID;
  std::string hub;
  // The hub's own: when the result is an object, its top-level members (spans into `result`).
  std::vector<json::MemberSpan> resultMembers;
  // The hub's own: room made ahead for the first text this answer is written into (see
  // AgentMessage::room); spent by that write, so it may change under a const Answer.
  mutable std::string room;
};
void WriteJSON(json::Writer& w, const Answer& a);
// The agent an answer is from, as members without the braces: "id", "verified", "agent" and
// "address".
void WriteAnswerAgentMembers(json::Writer& w, const Answer& a);
Result<Answer> DecodeAnswer(std::string_view json);

// The end of a call: how many agents were picked, answered (a result), sent an RPC error or
// failed otherwise, and did not answer in time.
struct CallSummary {
  int64_t agents = 0;
  int64_t answered = 0;
  int64_t errors = 0;
  int64_t timeouts = 0;
};
void WriteJSON(json::Writer& w, const CallSummary& s);
// The same members without the braces, for an object that carries them among others.
void WriteCallSummaryMembers(json::Writer& w, const CallSummary& s);
Result<CallSummary> DecodeCallSummary(std::string_view json);

struct AgentList {
  std::vector<AgentInfo> agents;
};
// One agent as the "agents" list and `agents --json` write it.
void WriteJSON(json::Writer& w, const AgentInfo& a);
void WriteJSON(json::Writer& w, const AgentList& l);
Result<std::vector<AgentInfo>> DecodeAgentList(std::string_view json);

struct WatchEvent {
  int64_t time = 0;   // seconds since the Unix epoch
  std::string event;  // "connected", "disconnected" or "notification"
  std::string id;
  std::string agent;
  std::string address;
  std::string method;                 // notification
  std::optional<std::string> params;  // notification: JSON text
  std::string reason;                 // disconnected
};
void WriteJSON(json::Writer& w, const WatchEvent& e);
Result<WatchEvent> DecodeWatchEvent(std::string_view json);

// The params of a "dropped" notification: how many events a watch client missed.
Result<int64_t> DecodeDroppedCount(std::string_view json);

}  // namespace hostagent::hostctl
