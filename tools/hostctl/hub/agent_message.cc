#include "tools/hostctl/hub/agent_message.h"

#include <optional>
#include <string>

#include "pkg/json/lexer.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/codec.h"
#include "pkg/text/fold.h"

namespace hostagent::hostctl {
namespace {

// The placeholder that stands for the bulk in the small message decoded as JSON-RPC.
constexpr std::string_view kPlaceholder = "0";
// What a result's room holds beyond it: the members and the framing written around it.
constexpr size_t kRoomAround = 8192;

Result<AgentMessage> Fail(Error e) {
  Result<AgentMessage> out;
  out.err = std::move(e);
  return out;
}

// What the small message needs: the members that decide its kind, id and error.
bool Kept(std::string_view key) {
  for (std::string_view k : {"id", "method", "error", "jsonrpc"}) {
    if (text::EqualFoldASCII(key, k)) return true;
  }
  return false;
}

}  // namespace

Result<AgentMessage> DecodeAgentMessage(std::string_view body, const AgentMessageOptions& o) {
  json::Lexer lex(body);
  lex.SkipSpace();
  if (lex.AtEnd() || lex.Peek() != '{') {
    if (!lex.AtEnd() && lex.Peek() == '[') {
      return Fail(Error("batch messages are not supported"));
    }
    // Not an object: one scalar at most is read before the decoder says so.
    auto m = rpc::DecodeMessage(std::string(body), 1);
    if (!m.ok()) return Fail(m.err);
    return Fail(Error("message is not a JSON object"));
  }
  lex.Advance();
  json::Writer rest;
  rest.BeginObject();
  std::optional<std::string> result;  // the last member named "result" in any letter case
  std::optional<std::string> params;  // the last member named exactly "params"
  std::vector<json::MemberSpan> members;
  std::string key;
  lex.SkipSpace();
  if (lex.AtEnd()) return Fail(json::Lexer::UnexpectedEnd());
  bool more = lex.Peek() != '}';
  if (!more) lex.Advance();
  while (more) {
    lex.SkipSpace();
    if (lex.AtEnd()) return Fail(json::Lexer::UnexpectedEnd());
    if (lex.Peek() != '"') return Fail(lex.UnexpectedByte("where an object key should start"));
    key.clear();
    if (Error err = lex.ParseString(key)) return Fail(err);
    lex.SkipSpace();
    if (lex.AtEnd()) return Fail(json::Lexer::UnexpectedEnd());
    if (lex.Peek() != ':') return Fail(lex.UnexpectedByte("after object key, expecting ':'"));
    lex.Advance();
    const bool isResult = text::EqualFoldASCII(key, "result");
    const bool isParams = key == "params";
    if (isResult || isParams) {
      json::Writer bulk;
      std::vector<json::MemberSpan> spans;
      json::TranscodeOptions t{o.maxBulk, isResult && o.keepBulk ? &spans : nullptr};
      if (Error err = json::TranscodeValue(lex, o.keepBulk ? &bulk : nullptr, t)) return Fail(err);
      rest.Key(key);
      rest.Raw(kPlaceholder);
      if (isResult) {
        result = bulk.Take();
        members = std::move(spans);
      } else {
        params = bulk.Take();
      }
    } else if (Kept(key)) {
      rest.Key(key);
      if (Error err = json::TranscodeValue(lex, &rest, json::TranscodeOptions{o.maxRest})) {
        return Fail(err);
      }
    } else if (Error err = json::TranscodeValue(lex, nullptr)) {
      return Fail(err);
    }
    if (rest.str().size() > o.maxRest) {
      return Fail(Error("its members besides the result and the params are over " +
                            std::to_string(o.maxRest) + " bytes",
                        ErrorKind::kTooLarge));
    }
    lex.SkipSpace();
    if (lex.AtEnd()) return Fail(json::Lexer::UnexpectedEnd());
    const char d = lex.Peek();
    if (d != ',' && d != '}') {
      return Fail(lex.UnexpectedByte("after object member, expecting ',' or '}'"));
    }
    lex.Advance();
    more = d == ',';
  }
  rest.EndObject();
  auto m = rpc::DecodeMessage(rest.Take());
  if (!m.ok()) return Fail(m.err);
  Result<AgentMessage> out;
  if (auto* resp = std::get_if<rpc::RPCResponse>(&m.value)) {
    if (resp->result) {
      resp->result = o.keepBulk ? std::move(*result) : std::string("null");
      out.value.resultMembers = std::move(members);
      if (o.roomAbove > 0 && resp->result->size() > o.roomAbove) {
        out.value.room.resize(resp->result->size() + kRoomAround);
        out.value.room.clear();
      }
    }
  } else {
    auto& req = std::get<rpc::RPCRequest>(m.value);
    if (req.params) {
      req.params.reset();
      if (o.keepBulk) req.params = std::move(*params);
      req.doc.reset();
      req.paramsValue = nullptr;
    }
  }
  out.value.message = std::move(m.value);
  return out;
}

}  // namespace hostagent::hostctl
