// JSON bodies of JSON-RPC messages: the shape of a message to send, its encoding, and the
// decoding of a received body into a request or a response.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/message.h"

namespace hostagent::rpc {

// Most JSON values (scalars, arrays and objects) one body may hold. Together with the stream's
// kMaxBody this bounds what a peer can make the reader allocate for one message. The parsed tree
// costs 112 bytes per value, up to three times that while an array doubles its storage, so a body
// at this cap holds at most about 170 MiB of tree (bench/json_memory measures it). A scan naming a
// million processes, more than any host runs, still fits.
inline constexpr size_t kMaxBodyValues = 1024 * 1024;

// A message to write: a request or notification (method, optional params, id unless a
// notification) or a response (id and a result or an error).
struct OutgoingMessage {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;
  RequestID id;
  std::string method;
  std::optional<json::Encodable> params;  // requests and notifications; nullopt: no member
  std::optional<json::Encodable> result;  // responses: exactly one of result and error
  std::optional<RPCError> error;
};

// The JSON body of a message, or the encoding error with nothing produced.
Result<std::string> EncodeMessage(const OutgoingMessage& msg);
// Classifies and decodes one JSON body into a request or a response.
Result<Message> DecodeMessage(std::string body, size_t maxValues = kMaxBodyValues);

}  // namespace hostagent::rpc
