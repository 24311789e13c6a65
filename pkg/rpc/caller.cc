#include "pkg/rpc/caller.h"

#include <cstdio>

#include "pkg/json/value.h"

namespace hostagent::rpc {

OutgoingMessage MakeRequest(RequestID id, std::string method,
                            std::optional<json::Encodable> params) {
  OutgoingMessage m;
  m.kind = OutgoingMessage::Kind::kRequest;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

OutgoingMessage MakeNotification(std::string method, std::optional<json::Encodable> params) {
  OutgoingMessage m;
  m.kind = OutgoingMessage::Kind::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

OutgoingMessage MakeResult(RequestID id, json::Encodable result) {
  OutgoingMessage m;
  m.kind = OutgoingMessage::Kind::kResponse;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

OutgoingMessage MakeErrorResponse(RequestID id, int64_t code, std::string message) {
  OutgoingMessage m;
  m.kind = OutgoingMessage::Kind::kResponse;
  m.id = std::move(id);
  m.error = RPCError{code, std::move(message), std::nullopt};
  return m;
}

// "data" is raw JSON text supplied by the caller; it is checked so that a malformed text can
// never make the body invalid.
Error WriteErrorObject(json::Writer& w, const RPCError& e) {
  w.BeginObject();
  w.Key("code");
  w.Int(e.code);
  w.Key("message");
  w.String(e.message);
  if (e.data) {
    auto doc = json::Document::Parse(*e.data);
    if (!doc.ok()) return doc.err.Wrap("error data is not valid JSON: ");
    w.Key("data");
    w.Raw(doc.value->Raw(doc.value->root()));
  }
  w.EndObject();
  return Error();
}

Result<std::string> FrameMessage(const OutgoingMessage& msg) {
  Result<std::string> body = EncodeMessage(msg);
  if (!body.ok()) return body;
  char header[64];
  int n = std::snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body.value.size());
  if (body.value.capacity() >= body.value.size() + static_cast<size_t>(n)) {
    // A large body was written with room to spare: the header goes in front of it in place,
    // instead of into a second copy.
    body.value.insert(0, header, static_cast<size_t>(n));
    return body;
  }
  std::string out;
  out.reserve(static_cast<size_t>(n) + body.value.size());
  out.append(header, static_cast<size_t>(n));
  out.append(body.value);
  return {std::move(out), Error()};
}

std::optional<int64_t> NumericID(const RequestID& id) {
  if (id.kind != RequestID::Kind::kNumber) return std::nullopt;
  if (id.isUnsigned) {
    if (id.unum > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(id.unum);
  }
  return id.num;
}

}  // namespace hostagent::rpc
