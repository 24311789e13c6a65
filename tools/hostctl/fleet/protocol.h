// What hubs and consoles say to each other through NATS, all under the "hostctl." prefix:
//
//   hostctl.hub.announce   a hub, every few seconds: {"id","name","address","agents"}
//   hostctl.fleet.agents   a console's request (payload "{}"); each hub replies with
//                          {"kind":"agents","hub":{..},"peers":[..],"agents":[..]}
//   hostctl.fleet.call     a console's request, a call as the control socket takes it
//                          ({"method","params","agents","all_named","all","timeout_ms"}); each
//                          hub replies with "picked" (the agents it holds of the selection),
//                          one "answer" per agent as it comes, then "done" with its count
//                          (or "error" when it cannot serve the request)
//
// Every reply names its hub ({"id","name","address","agents"}) and the hubs it has heard
// announce themselves lately ("peers"), so a console knows whom to wait for. A request may carry
// "nonce", a random text of the console's (the agents request: {"nonce":...}); every reply to it
// carries the same "nonce", and the console takes no reply without its own. A reply larger than
// the server's max_payload goes in chunks (see nats/chunk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "tools/hostctl/control/agents.h"
#include "tools/hostctl/control/protocol.h"

namespace hostagent::hostctl::fleet {

inline constexpr std::string_view kAnnounceSubject = "hostctl.hub.announce";
inline constexpr std::string_view kAgentsSubject = "hostctl.fleet.agents";
inline constexpr std::string_view kCallSubject = "hostctl.fleet.call";

// A request larger than this is dropped unread; an announcement larger than kMaxAnnouncement.
inline constexpr size_t kMaxRequest = 256 * 1024;
inline constexpr size_t kMaxAnnouncement = 4096;
// The most agents an announcement is believed to hold: more is a forgery.
inline constexpr int64_t kMaxAnnouncedAgents = 200000;
// Longest hub id, name and address taken from a peer.
inline constexpr size_t kMaxHubField = 256;

struct HubInfo {
  std::string id;       // random per run, then the host name: "k3x9q2mz7a1b-web1"
  std::string name;     // the host name
  std::string address;  // where its agents dial in
  int64_t agents = 0;   // held now
};
void WriteJSON(json::Writer& w, const HubInfo& h);
// An announcement, checked: an object with a printable id, name and address no longer than
// kMaxHubField, and a count from 0 to kMaxAnnouncedAgents.
Result<HubInfo> DecodeAnnouncement(std::string_view payload);

// The longest nonce a hub echoes; a longer one, or one that is not printable, is not echoed.
inline constexpr size_t kMaxNonce = 64;
// The nonce of a request's payload (the agents request's or a call's), checked; "" when it has
// none or one that is not usable.
std::string RequestNonce(std::string_view payload);

// A fleet call request checked before anything of it reaches an agent: the control socket's
// call request, its method one the agent has (protocol::kMethods), its params (when given) parsed
// and written again by the JSON writer, nesting and size bounded, the timeout within
// `maxTimeoutMs`.
Result<CallRequest> CheckCallRequest(std::string_view payload, int64_t maxTimeoutMs);

struct Reply {
  enum class Kind { kAgents, kPicked, kAnswer, kDone, kError };
  Kind kind = Kind::kError;
  HubInfo hub;
  std::vector<HubInfo> peers;     // kAgents, kPicked
  std::vector<AgentInfo> agents;  // kAgents, kPicked
  Answer answer;                  // kAnswer
  CallSummary summary;            // kDone
  std::string error;              // kError
  std::string nonce;              // the request's; "": none
};
std::string EncodeReply(const Reply& r);
// A hub's reply as the console reads it; any fault is an error, and the reply is dropped.
Result<Reply> DecodeReply(std::string_view payload);

}  // namespace hostagent::hostctl::fleet
