// Encoding of outgoing messages into their compact JSON bodies.
#include <memory>
#include <string>
#include <utility>

#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/caller.h"
#include "pkg/rpc/codec.h"

namespace hostagent::rpc {
namespace {

void WriteID(json::Writer& w, const RequestID& id) {
  if (id.kind == RequestID::Kind::kString) {
    w.String(id.str);
  } else if (id.isUnsigned) {
    // Unsigned ids have their own branch so that values above INT64_MAX, such as
    // 18446744073709551615, are written unchanged.
    w.Uint(id.unum);
  } else {
    w.Int(id.num);
  }
}

Error WriteResponse(json::Writer& w, const OutgoingMessage& msg) {
  // Exactly one of the two must be set; both checks come before anything is written.
  if (!msg.result && !msg.error) return Error("response has neither result nor error");
  if (msg.result && msg.error) return Error("response has both result and error");
  w.BeginObject();
  w.Key("id");
  WriteID(w, msg.id);
  if (msg.result) {
    w.Key("result");
    msg.result->WriteTo(w);
  } else {
    w.Key("error");
    // Bad error data is found with the object half written; EncodeMessage then drops the writer
    // and returns an empty string with the error.
    if (Error err = WriteErrorObject(w, *msg.error)) return err;
  }
  w.Key("jsonrpc");
  w.String("2.0");
  w.EndObject();
  return Error();
}

// Members in ascending byte order of their names.
void WriteRequest(json::Writer& w, const OutgoingMessage& msg) {
  w.BeginObject();
  // A notification gets no id member, which is how DecodeRequest tells it from a request.
  if (msg.kind == OutgoingMessage::Kind::kRequest) {
    w.Key("id");
    WriteID(w, msg.id);
  }
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(msg.method);
  if (msg.params) {
    w.Key("params");
    msg.params->WriteTo(w);
  }
  w.EndObject();
}

}  // namespace

Result<std::string> EncodeMessage(const OutgoingMessage& msg) {
  json::Writer w;
  if (msg.kind == OutgoingMessage::Kind::kResponse) {
    if (Error err = WriteResponse(w, msg)) return {std::string(), std::move(err)};
  } else {
    WriteRequest(w, msg);
  }
  // WriteTo's outcome is not checked where it is called, so a failure recorded in the writer is
  // caught here, before the text is taken.
  if (w.err()) return {std::string(), w.err()};
  return {w.Take(), Error()};
}

}  // namespace hostagent::rpc
