// The message decoder. A body that decodes to a request or a response must encode again (params,
// result and error data carried as raw JSON) to a body that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/codec.h"

namespace rpc = hostagent::rpc;
namespace json = hostagent::json;

namespace {

rpc::OutgoingMessage Outgoing(const rpc::Message& m) {
  rpc::OutgoingMessage out;
  if (const auto* req = std::get_if<rpc::RPCRequest>(&m)) {
    out.kind = req->notification ? rpc::OutgoingMessage::Kind::kNotification
                                 : rpc::OutgoingMessage::Kind::kRequest;
    out.method = req->method;
    out.id = req->id;
    if (req->params) out.params = json::Encodable::Of(json::RawJSON{*req->params});
    return out;
  }
  const auto& resp = std::get<rpc::RPCResponse>(m);
  out.kind = rpc::OutgoingMessage::Kind::kResponse;
  out.id = resp.id;
  if (resp.result) out.result = json::Encodable::Of(json::RawJSON{*resp.result});
  out.error = resp.error;
  return out;
}

bool SameError(const std::optional<rpc::RPCError>& a, const std::optional<rpc::RPCError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->code == b->code && a->message == b->message && a->data == b->data;
}

bool Same(const rpc::Message& a, const rpc::Message& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<rpc::RPCRequest>(&a)) {
    const auto& y = std::get<rpc::RPCRequest>(b);
    return x->method == y.method && x->params == y.params && x->notification == y.notification &&
           (x->notification || x->id == y.id);
  }
  const auto& x = std::get<rpc::RPCResponse>(a);
  const auto& y = std::get<rpc::RPCResponse>(b);
  return x.id == y.id && x.result == y.result && SameError(x.error, y.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  hostagent::Result<rpc::Message> first = rpc::DecodeMessage(body);
  if (!first.ok()) return 0;

  const auto* resp = std::get_if<rpc::RPCResponse>(&first.value);
  // A response may arrive with both a result and an error; the writer refuses to send one.
  if (resp != nullptr && resp->result && resp->error) {
    FUZZ_CHECK(!rpc::EncodeMessage(Outgoing(first.value)).ok());
    return 0;
  }
  hostagent::Result<std::string> encoded = rpc::EncodeMessage(Outgoing(first.value));
  FUZZ_CHECK(encoded.ok(), "re-encoding failed: %s", encoded.err.message().c_str());
  // Texts are written fresh, so only raw params, results and data can carry bad bytes over.
  FUZZ_CHECK(!fuzz::ValidUtf8(body) || fuzz::ValidUtf8(encoded.value),
             "encoded body is not UTF-8: %s", fuzz::Show(encoded.value).c_str());

  hostagent::Result<rpc::Message> second = rpc::DecodeMessage(encoded.value);
  FUZZ_CHECK(second.ok(), "re-encoded body does not decode: %s\n%s", second.err.message().c_str(),
             fuzz::Show(encoded.value).c_str());
  FUZZ_CHECK(Same(first.value, second.value), "decoded twice, differs: %s",
             fuzz::Show(encoded.value).c_str());
  return 0;
}
