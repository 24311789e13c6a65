// An agent's message decoded for the hub without a tree of its bulk: the result of a response
// and the params of a request are read once and written again through the JSON writer (so what
// reaches a control client, a browser or a console through NATS is the writer's text, never the
// agent's bytes), and only the small rest is decoded as a JSON-RPC message. The cost in memory
// is the written text, whatever the number of values in it. Safe to run on any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/transcode.h"
#include "pkg/rpc/message.h"

namespace hostagent::hostctl {

struct AgentMessageOptions {
  // false: the result and the params are checked as JSON and dropped (a response then holds the
  // result "null", a request no params): for a message nobody will see.
  bool keepBulk = true;
  // The result (or the params), written again, may not pass this; the error is kTooLarge.
  size_t maxBulk = static_cast<size_t>(-1);
  // Everything else (id, method, error, jsonrpc) may not pass this once written again.
  size_t maxRest = 1024 * 1024;
  // A result larger than this comes with AgentMessage::room; 0: never.
  size_t roomAbove = 0;
};

struct AgentMessage {
  rpc::Message message;
  // A response whose result is an object: its top-level members, spans into the result text.
  std::vector<json::MemberSpan> resultMembers;
  // For a large result: empty room for the text it will be written into, its pages touched by
  // the decoding thread, so that the loop copies the result there without faulting them in.
  std::string room;
};

// Decodes one body as rpc::DecodeMessage does (the same classification, ids and errors; what
// follows the first value is ignored), with the bulk written anew as above.
Result<AgentMessage> DecodeAgentMessage(std::string_view body, const AgentMessageOptions& o);

}  // namespace hostagent::hostctl
