// Renders a read or decoded message as one short line, so that tables of cases can state the
// expected outcome as text.
#pragma once

#include <string>
#include <variant>

#include "pkg/errors/error.h"
#include "pkg/rpc/message.h"

namespace hostagent::rpc::testing {

inline std::string DescribeID(const RequestID& id) {
  if (id.kind == RequestID::Kind::kString) return "\"" + id.str + "\"";
  return id.isUnsigned ? "u" + std::to_string(id.unum) : std::to_string(id.num);
}

// "request m id=7 params=<absent>", "notification m params=null",
// "response id=u7 result=1", "response id=u0 error=-1/msg data=[1]", "error:end",
// "error:unexpected-end" or "error".
inline std::string Describe(const Result<Message>& r) {
  if (!r.ok()) {
    if (r.err.Is(ErrorKind::kEndOfStream)) return "error:end";
    if (r.err.Is(ErrorKind::kUnexpectedEnd)) return "error:unexpected-end";
    return "error";
  }
  if (const auto* q = std::get_if<RPCRequest>(&r.value)) {
    std::string s = q->notification ? "notification " + q->method
                                    : "request " + q->method + " id=" + DescribeID(q->id);
    s += " params=" + (q->params ? *q->params : "<absent>");
    // The parsed params a handler decodes must be the very value whose text is shown.
    Result<ParamsView> view = ParamsOf(*q);
    if (q->params && (!q->doc || q->paramsValue == nullptr || !view.ok() ||
                      view.value.doc->Raw(*view.value.value) != *q->params)) {
      s += " (parsed params missing or not the text)";
    }
    if (!q->params && q->paramsValue != nullptr) s += " (parsed params without text)";
    return s;
  }
  const auto& p = std::get<RPCResponse>(r.value);
  std::string s = "response id=" + DescribeID(p.id);
  if (p.result) s += " result=" + *p.result;
  if (p.error) {
    s += " error=" + std::to_string(p.error->code) + "/" + p.error->message;
    if (p.error->data) s += " data=" + *p.error->data;
  }
  return s;
}

}  // namespace hostagent::rpc::testing
