// JSON-RPC 2.0 message shapes: requests, notifications, responses and the error object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pkg/errors/error.h"
#include "pkg/json/value.h"

namespace hostagent::rpc {

// The JSON-RPC 2.0 error codes this system sends.
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// The id of a request and of its response: a number (signed when read from a request, unsigned
// when read from a response) or a string.
struct RequestID {
  enum class Kind { kNumber, kString };
  Kind kind = Kind::kNumber;
  bool isUnsigned = false;  // the number is `unum`, not `num`
  int64_t num = 0;
  uint64_t unum = 0;
  std::string str;

  static RequestID Number(int64_t n) { return RequestID{Kind::kNumber, false, n, 0, {}}; }
  static RequestID Unsigned(uint64_t n) { return RequestID{Kind::kNumber, true, 0, n, {}}; }
  static RequestID String(std::string s) {
    return RequestID{Kind::kString, false, 0, 0, std::move(s)};
  }
  bool operator==(const RequestID&) const = default;
};

// The error object of a response. Also the error a handler returns to choose what the peer sees.
struct RPCError {
  int64_t code = 0;
  std::string message;
  std::optional<std::string> data;  // raw JSON text; written only when set
};

// A request, or a notification when `notification` is true (no id, or id null).
struct RPCRequest {
  std::string method;
  // Absent when the message has no "params"; the text "null" when it holds null; otherwise the
  // member's JSON text.
  std::optional<std::string> params;
  RequestID id;
  bool notification = false;
  // A request read from a peer keeps the document its body was parsed into, and the value of
  // "params" in it (null when absent), so that the params are decoded from that tree instead of
  // being parsed again. Both are null for a request made in code.
  std::shared_ptr<const json::Document> doc;
  const json::Value* paramsValue = nullptr;
};

// The params of a request as a parsed value, with the text its spans point into and the document
// that holds both.
struct ParamsView {
  const json::Value* value = nullptr;
  std::string_view source;
  std::shared_ptr<const json::Document> doc;
};

// The params of `req`: the tree read with the request, or, for a request made in code with the
// params text alone, that text parsed. An error when the request has no params, or when its text
// is not JSON.
Result<ParamsView> ParamsOf(const RPCRequest& req);

struct RPCResponse {
  RequestID id;
  std::optional<std::string> result;  // raw JSON text; "null" counts as a result
  std::optional<RPCError> error;
};

using Message = std::variant<RPCRequest, RPCResponse>;

}  // namespace hostagent::rpc
