// The framing cases that every reader of Content-Length frames must agree on: the blocking
// MessageStream and the FrameDecoder an event loop feeds.
#pragma once

#include <string>
#include <vector>

namespace hostagent::rpc {

inline const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

struct ReadCase {
  const char* name;
  std::string input;  // every byte the peer sends before closing
  std::string want;   // Describe() of the first message read ("error:end": the input ran out)
};

std::vector<ReadCase> FramingCases();

}  // namespace hostagent::rpc
