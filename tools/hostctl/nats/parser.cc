#include "tools/hostctl/nats/parser.h"

#include <algorithm>
#include <utility>

#include "pkg/json/writer.h"

namespace hostagent::nats {
namespace {

// The line's words, split at runs of spaces and tabs.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < 8) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool SameOp(std::string_view word, std::string_view op) {
  if (word.size() != op.size()) return false;
  for (size_t i = 0; i < op.size(); i++) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != op[i]) return false;
  }
  return true;
}

// A size or id: decimal digits alone, at most 18 of them, so it cannot overflow.
bool ParseNumber(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// A subject or reply: printable ASCII or UTF-8 bytes, never a control character.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

// The line as a log may show it: quoted, escaped, cut short.
std::string Shown(std::string_view line) {
  std::string out;
  json::AppendLogQuoted(out, line.substr(0, 64));
  if (line.size() > 64) out += "...";
  return out;
}

}  // namespace

Error Parser::Fail(std::string why) {
  err_ = Error("protocol: " + why);
  return err_;
}

void Parser::Reset() {
  line_.clear();
  line_.shrink_to_fit();
  inBody_ = false;
  body_.clear();
  body_.shrink_to_fit();
  pending_ = Op();
  err_ = Error();
}

Error Parser::Feed(std::string_view data, std::vector<Op>* out) {
  if (err_) return err_;
  while (!data.empty()) {
    if (inBody_) {
      size_t want = bodyLen_ + 2 - body_.size();
      size_t take = std::min(want, data.size());
      body_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (body_.size() < bodyLen_ + 2) continue;
      if (body_.compare(bodyLen_, 2, "\r\n") != 0) {
        return Fail("message body of " + std::to_string(bodyLen_) + " bytes not followed by CRLF");
      }
      body_.resize(bodyLen_);
      pending_.headers = body_.substr(0, headerLen_);
      pending_.payload = body_.substr(headerLen_);
      body_.clear();
      if (body_.capacity() > 64 * 1024) body_.shrink_to_fit();
      inBody_ = false;
      out->push_back(std::move(pending_));
      pending_ = Op();
      continue;
    }
    size_t nl = data.find('\n');
    std::string_view piece = nl == std::string_view::npos ? data : data.substr(0, nl);
    if (line_.size() + piece.size() > maxLine_) {
      return Fail("control line longer than " + std::to_string(maxLine_) + " bytes");
    }
    line_.append(piece);
    if (nl == std::string_view::npos) return Error();
    data.remove_prefix(nl + 1);
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Error err = ParseLine(line, out)) return err;
  }
  return Error();
}

Error Parser::ParseLine(std::string_view line, std::vector<Op>* out) {
  std::vector<std::string_view> w = Words(line);
  if (w.empty()) return Fail("empty control line");
  std::string_view op = w[0];
  auto simple = [&](OpKind kind) {
    if (w.size() != 1) return Fail("unexpected arguments in " + Shown(line));
    Op o;
    o.kind = kind;
    out->push_back(std::move(o));
    return Error();
  };
  if (SameOp(op, "PING")) return simple(OpKind::kPing);
  if (SameOp(op, "PONG")) return simple(OpKind::kPong);
  if (SameOp(op, "+OK")) return simple(OpKind::kOk);
  if (SameOp(op, "-ERR") || SameOp(op, "INFO")) {
    bool info = SameOp(op, "INFO");
    std::string_view rest = line.substr(static_cast<size_t>(op.data() - line.data()) + op.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    Op o;
    o.kind = info ? OpKind::kInfo : OpKind::kErr;
    if (info && rest.empty()) return Fail("INFO without its object");
    if (!info && rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') {
      rest = rest.substr(1, rest.size() - 2);
    }
    o.text = std::string(rest);
    out->push_back(std::move(o));
    return Error();
  }
  bool hmsg = SameOp(op, "HMSG");
  if (!hmsg && !SameOp(op, "MSG")) return Fail("unknown operation " + Shown(line));
  // MSG <subject> <sid> [reply] <size>; HMSG <subject> <sid> [reply] <header size> <size>
  size_t fixed = hmsg ? 5 : 4;
  if (w.size() != fixed && w.size() != fixed + 1) return Fail("malformed " + Shown(line));
  bool hasReply = w.size() == fixed + 1;
  Op o;
  o.kind = OpKind::kMsg;
  if (!IsToken(w[1])) return Fail("bad subject in " + Shown(line));
  o.subject = std::string(w[1]);
  if (!ParseNumber(w[2], &o.sid)) return Fail("bad subscription id in " + Shown(line));
  if (hasReply) {
    if (!IsToken(w[3])) return Fail("bad reply subject in " + Shown(line));
    o.reply = std::string(w[3]);
  }
  uint64_t headerLen = 0;
  uint64_t total = 0;
  if (!ParseNumber(w.back(), &total)) return Fail("bad size in " + Shown(line));
  if (hmsg && (!ParseNumber(w[w.size() - 2], &headerLen) || headerLen > total)) {
    return Fail("bad header size in " + Shown(line));
  }
  if (total > maxPayload_) {
    return Fail("message of " + std::to_string(total) + " bytes exceeds the limit of " +
                std::to_string(maxPayload_));
  }
  pending_ = std::move(o);
  headerLen_ = static_cast<size_t>(headerLen);
  bodyLen_ = static_cast<size_t>(total);
  body_.clear();
  body_.reserve(bodyLen_ + 2);
  inBody_ = true;
  return Error();
}

}  // namespace hostagent::nats
