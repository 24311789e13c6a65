// Decoding of one JSON body into a request, a notification or a response.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/json/value.h"
#include "pkg/rpc/codec.h"
#include "pkg/text/fold.h"

namespace hostagent::rpc {
namespace {

using json::Type;
using json::Value;

// The last member whose name equals `key` regardless of ASCII letter case, or null.
const Value* FindFold(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (const json::Member& m : obj.members) {
    // The scan goes on after a hit, so {"ID":1,"id":2} searched for "id" yields the value 2.
    if (text::EqualFoldASCII(m.key, key)) found = m.value.get();
  }
  return found;
}

Result<Message> Fail(std::string text) {
  return {Message{}, Error(std::move(text))};
}

// Takes the shared pointer, not a plain reference, because the request keeps the document:
// paramsValue points into its tree.
Result<Message> DecodeRequest(const std::shared_ptr<json::Document>& parsed) {
  const json::Document& doc = *parsed;
  const Value& root = doc.root();
  RPCRequest req;
  // Checked again although DecodeMessage has found a string method: that lookup was FindFold's,
  // and this one may give another member or none.
  const Value* method = root.Find("method");
  if (method == nullptr || method->type != Type::kString) {
    return Fail("request has no \"method\" member holding a string");
  }
  req.method = method->str;
  if (const Value* params = root.Find("params")) {
    req.params = std::string(doc.Raw(*params));
    // Kept beside the text copy so that ParamsOf can hand out the parsed value without a second
    // parse.
    req.paramsValue = params;
  }
  req.doc = parsed;
  const Value* id = root.Find("id");
  // A null id counts as a missing one, so both forms become a notification.
  if (id == nullptr || id->type == Type::kNull) {
    req.notification = true;
  } else if (id->type == Type::kString) {
    req.id = RequestID::String(id->str);
  } else {
    int64_t n = 0;
    if (id->type != Type::kNumber || !id->AsInt64(doc.text(), &n)) {
      return Fail("request id must be a string or an integer of at most 64 bits");
    }
    req.id = RequestID::Number(n);
  }
  return {Message(std::move(req)), Error()};
}

// An absent or null code or message leaves the RPCError default in place, while one of the wrong
// type fails the whole response.
Result<RPCError> DecodeErrorObject(const json::Document& doc, const Value& v) {
  RPCError e;
  if (v.type != Type::kObject) return {e, Error("response error is not an object")};
  if (const Value* code = FindFold(v, "code"); code != nullptr && code->type != Type::kNull) {
    if (code->type != Type::kNumber || !code->AsInt64(doc.text(), &e.code)) {
      return {RPCError{}, Error("response error code is not an integer of 64 bits")};
    }
  }
  if (const Value* msg = FindFold(v, "message"); msg != nullptr && msg->type != Type::kNull) {
    if (msg->type != Type::kString) {
      return {RPCError{}, Error("response error message is not a string")};
    }
    e.message = msg->str;
  }
  // No null check here, unlike the two members above: "data":null is kept as the text null.
  if (const Value* data = FindFold(v, "data")) e.data = std::string(doc.Raw(*data));
  return {std::move(e), Error()};
}

Result<Message> DecodeResponse(const json::Document& doc) {
  const Value& root = doc.root();
  RPCResponse resp;
  // A response with an absent or null id keeps the number 0. PendingCalls hands out ids from 1, so
  // such a response matches no booked call.
  resp.id = RequestID::Unsigned(0);
  if (const Value* id = FindFold(root, "id"); id != nullptr && id->type != Type::kNull) {
    uint64_t n = 0;
    if (id->type == Type::kString) {
      resp.id = RequestID::String(id->str);
    } else if (id->type == Type::kNumber && id->AsUint64(doc.text(), &n)) {
      resp.id = RequestID::Unsigned(n);
    } else {
      return Fail("response id must be a string or an unsigned integer of at most 64 bits");
    }
  }
  // A null result still counts as a result and is stored as the text null; a null error below
  // counts as absent.
  if (const Value* result = FindFold(root, "result")) resp.result = std::string(doc.Raw(*result));
  if (const Value* error = FindFold(root, "error");
      error != nullptr && error->type != Type::kNull) {
    Result<RPCError> e = DecodeErrorObject(doc, *error);
    if (!e.ok()) return {Message{}, e.err};
    resp.error = std::move(e.value);
  }
  return {Message(std::move(resp)), Error()};
}

}  // namespace

// Uses the tree kept by DecodeRequest when there is one, and otherwise parses the params text.
// Either way the view carries the document, which keeps its value pointer valid.
Result<ParamsView> ParamsOf(const RPCRequest& req) {
  if (req.doc && req.paramsValue != nullptr) {
    return {ParamsView{req.paramsValue, req.doc->text(), req.doc}, Error()};
  }
  if (!req.params) return {ParamsView{}, Error("params is required")};
  auto parsed = json::Document::Parse(*req.params);
  if (!parsed.ok()) return {ParamsView{}, parsed.err};
  const json::Document& doc = *parsed.value;
  // Braced initializers run left to right, so root and text are read before the pointer is moved;
  // the move hands over ownership and leaves the document itself in place.
  return {ParamsView{&doc.root(), doc.text(), std::move(parsed.value)}, Error()};
}

Result<Message> DecodeMessage(std::string body, size_t maxValues) {
  auto parsed = json::Document::ParsePrefix(std::move(body), maxValues);
  if (!parsed.ok()) return {Message{}, parsed.err};
  const json::Document& doc = *parsed.value;
  const Value& root = doc.root();
  if (root.type == Type::kArray) return Fail("batch messages are not supported");
  if (root.type != Type::kObject) return Fail("message is not a JSON object");

  bool requestLike = false;
  if (const Value* method = FindFold(root, "method");
      method != nullptr && method->type != Type::kNull) {
    if (method->type != Type::kString) return Fail("\"method\" member is not a string");
    requestLike = true;
  }
  const Value* error = FindFold(root, "error");
  bool responseLike =
      FindFold(root, "result") != nullptr || (error != nullptr && error->type != Type::kNull);
  // Equal flags mean both kinds or neither: {"method":"ping","result":1} sets both and {"id":7}
  // sets neither, so both are refused. {"method":"ping","error":null} passes as a request, since a
  // null error does not count.
  if (requestLike == responseLike) {
    return Fail("cannot determine the message type (request or response)");
  }
  // Only a request holds on to the document; DecodeResponse just borrows it for the length of the
  // call.
  return requestLike ? DecodeRequest(parsed.value) : DecodeResponse(doc);
}

}  // namespace hostagent::rpc
