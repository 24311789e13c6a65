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

// The message read so far: the small message written again, and the bulk set aside.
struct Parts {
  json::Writer rest;
  std::optional<std::string> result;  // the last member named "result" in any letter case
  std::optional<std::string> params;  // the last member named exactly "params"
  std::vector<json::MemberSpan> members;
};

// Reads the value of the member `key`: the bulk set aside, the members the small message needs
// written into it, the others skipped.
Error ReadMember(json::Lexer& lex, const std::string& key, const AgentMessageOptions& o, Parts& p) {
  const bool isResult = text::EqualFoldASCII(key, "result");
  const bool isParams = key == "params";
  if (isResult || isParams) {
    json::Writer bulk;
    std::vector<json::MemberSpan> spans;
    json::TranscodeOptions t{o.maxBulk, isResult && o.keepBulk ? &spans : nullptr};
    if (Error err = json::TranscodeValue(lex, o.keepBulk ? &bulk : nullptr, t)) return err;
    p.rest.Key(key);
    p.rest.Raw(kPlaceholder);
    if (isResult) {
      p.result = bulk.Take();
      p.members = std::move(spans);
    } else {
      p.params = bulk.Take();
    }
  } else if (Kept(key)) {
    p.rest.Key(key);
    if (Error err = json::TranscodeValue(lex, &p.rest, json::TranscodeOptions{o.maxRest})) {
      return err;
    }
  } else if (Error err = json::TranscodeValue(lex, nullptr)) {
    return err;
  }
  if (p.rest.str().size() > o.maxRest) {
    return Error("its members besides the result and the params are over " +
                     std::to_string(o.maxRest) + " bytes",
                 ErrorKind::kTooLarge);
  }
  return Error();
}

// Puts the bulk back in the small message, decoded.
Result<AgentMessage> Assemble(rpc::Message m, Parts& p, const AgentMessageOptions& o) {
  Result<AgentMessage> out;
  if (auto* resp = std::get_if<rpc::RPCResponse>(&m)) {
    if (resp->result) {
      resp->result = o.keepBulk ? std::move(*p.result) : std::string("null");
      out.value.resultMembers = std::move(p.members);
      if (o.roomAbove > 0 && resp->result->size() > o.roomAbove) {
        out.value.room.resize(resp->result->size() + kRoomAround);
        out.value.room.clear();
      }
    }
  } else {
    auto& req = std::get<rpc::RPCRequest>(m);
    if (req.params) {
      req.params.reset();
      if (o.keepBulk) req.params = std::move(*p.params);
      req.doc.reset();
      req.paramsValue = nullptr;
    }
  }
  out.value.message = std::move(m);
  return out;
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
  Parts p;
  p.rest.BeginObject();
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
    if (Error err = ReadMember(lex, key, o, p)) return Fail(err);
    lex.SkipSpace();
    if (lex.AtEnd()) return Fail(json::Lexer::UnexpectedEnd());
    const char d = lex.Peek();
    if (d != ',' && d != '}') {
      return Fail(lex.UnexpectedByte("after object member, expecting ',' or '}'"));
    }
    lex.Advance();
    more = d == ',';
  }
  p.rest.EndObject();
  auto m = rpc::DecodeMessage(p.rest.Take());
  if (!m.ok()) return Fail(m.err);
  return Assemble(std::move(m.value), p, o);
}

}  // namespace hostagent::hostctl
