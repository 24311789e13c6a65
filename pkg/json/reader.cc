// The document parser. It is iterative: open containers live on an explicit stack bounded by
// kMaxDepth, so hostile nesting costs heap, never native stack.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pkg/json/value.h"
#include "pkg/text/ascii.h"
#include "pkg/text/utf8.h"

namespace hostagent::json {

namespace {

constexpr const char* kUnexpectedEndText = "unexpected end of JSON input";

bool HasChildren(const Value& v) {
  return !v.items.empty() || !v.members.empty();
}

// Frees a tree level by level instead of through nested destructors. Only values that hold
// children of their own are set aside; leaves go with their parent's vector, so freeing a long
// flat array takes no second copy of it.
void Dismantle(Value& root) {
  std::vector<Value> pending;
  auto takeChildren = [&pending](Value& v) {
    for (auto& item : v.items) {
      if (HasChildren(item)) pending.push_back(std::move(item));
    }
    v.items.clear();
    for (auto& m : v.members) {
      if (m.value && HasChildren(*m.value)) pending.push_back(std::move(*m.value));
    }
    v.members.clear();
  };
  takeChildren(root);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

std::string DescribeByte(unsigned char c) {
  char buf[16];
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02x", c);
  }
  return buf;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

class Parser {
 public:
  Parser(std::string_view s, size_t maxValues) : s_(s), maxValues_(maxValues) {}

  // Parses one value into `root`, leaving pos() just after it.
  Error ParseValue(Value& root);
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }

  Error SyntaxError(const std::string& what) const {
    return Error("json: syntax error at offset " + std::to_string(pos_) + ": " + what);
  }
  Error UnexpectedByte(const std::string& context) const {
    return SyntaxError("unexpected " + DescribeByte(static_cast<unsigned char>(s_[pos_])) + " " +
                       context);
  }
  static Error UnexpectedEnd() { return Error(kUnexpectedEndText, ErrorKind::kUnexpectedEnd); }

 private:
  Error ParseScalar(Value& v);
  Error ParseString(std::string& out);
  Error ParseEscape(std::string& out);
  Error ParseHex4(char32_t* cp);
  Error ParseNumber();
  Error ParseLiteral(std::string_view word);
  // After '{' or ',' inside an object: reads `"key":` and adds a member; returns its value.
  Error BeginMember(Value& object, Value** next);

  std::string_view s_;
  size_t pos_ = 0;
  size_t maxValues_;
  size_t values_ = 0;
};

Error Parser::ParseValue(Value& root) {
  std::vector<Value*> open;  // containers whose closing bracket is still to come
  Value* target = &root;
  for (;;) {
    // Read one value into *target; a container is opened and its first element awaited.
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (++values_ > maxValues_) {
      return Error("json: document holds more than " + std::to_string(maxValues_) + " values");
    }
    target->begin = pos_;
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (open.size() >= static_cast<size_t>(kMaxDepth)) {
        return SyntaxError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      }
      target->type = c == '{' ? Type::kObject : Type::kArray;
      open.push_back(target);
      ++pos_;
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char close = c == '{' ? '}' : ']';
      if (s_[pos_] != close) {
        if (c == '{') {
          if (Error err = BeginMember(*target, &target)) return err;
        } else {
          target->items.emplace_back();
          target = &target->items.back();
        }
        continue;
      }
    } else {
      if (Error err = ParseScalar(*target)) return err;
      target->end = pos_;
    }

    // Close finished containers until one expects a further element, or the root is done.
    for (;;) {
      if (open.empty()) return Error();
      Value* container = open.back();
      const bool isObject = container->type == Type::kObject;
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char d = s_[pos_];
      if (d == (isObject ? '}' : ']')) {
        ++pos_;
        container->end = pos_;
        open.pop_back();
        continue;
      }
      if (d != ',') {
        return UnexpectedByte(isObject ? "after object member, expecting ',' or '}'"
                                       : "after array element, expecting ',' or ']'");
      }
      ++pos_;
      if (isObject) {
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (Error err = BeginMember(*container, &target)) return err;
      } else {
        container->items.emplace_back();
        target = &container->items.back();
      }
      break;
    }
  }
}

Error Parser::BeginMember(Value& object, Value** next) {
  if (s_[pos_] != '"') return UnexpectedByte("where an object key should start");
  std::string key;
  if (Error err = ParseString(key)) return err;
  SkipSpace();
  if (AtEnd()) return UnexpectedEnd();
  if (s_[pos_] != ':') return UnexpectedByte("after object key, expecting ':'");
  ++pos_;
  object.members.push_back(Member{std::move(key), std::make_unique<Value>()});
  *next = object.members.back().value.get();
  return Error();
}

Error Parser::ParseScalar(Value& v) {
  switch (s_[pos_]) {
    case '"':
      v.type = Type::kString;
      return ParseString(v.str);
    case 't':
      v.type = Type::kBool;
      v.boolean = true;
      return ParseLiteral("true");
    case 'f':
      v.type = Type::kBool;
      return ParseLiteral("false");
    case 'n':
      v.type = Type::kNull;
      return ParseLiteral("null");
    default:
      if (s_[pos_] == '-' || IsDigit(s_[pos_])) {
        v.type = Type::kNumber;
        return ParseNumber();
      }
      return UnexpectedByte("where a value should start");
  }
}

Error Parser::ParseLiteral(std::string_view word) {
  for (char expected : word) {
    if (AtEnd()) return UnexpectedEnd();
    if (s_[pos_] != expected) {
      return UnexpectedByte("in literal " + std::string(word));
    }
    ++pos_;
  }
  return Error();
}

Error Parser::ParseNumber() {
  auto digits = [this]() -> Error {
    if (AtEnd()) return UnexpectedEnd();
    if (!IsDigit(s_[pos_])) return UnexpectedByte("in number, expecting a digit");
    while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    return Error();
  };
  if (s_[pos_] == '-') ++pos_;
  if (AtEnd()) return UnexpectedEnd();
  if (s_[pos_] == '0') {
    ++pos_;  // a leading zero stands alone; a digit after it is left to the caller to refuse
  } else if (Error err = digits()) {
    return err;
  }
  if (!AtEnd() && s_[pos_] == '.') {
    ++pos_;
    if (Error err = digits()) return err;
  }
  if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (Error err = digits()) return err;
  }
  return Error();
}

Error Parser::ParseString(std::string& out) {
  ++pos_;  // opening quote
  for (;;) {
    if (AtEnd()) return UnexpectedEnd();
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return Error();
    }
    if (c == '\\') {
      if (Error err = ParseEscape(out)) return err;
      continue;
    }
    if (c < 0x20) return UnexpectedByte("in string (control characters must be escaped)");
    if (c < 0x80) {
      const size_t start = pos_;
      while (!AtEnd()) {
        const auto b = static_cast<unsigned char>(s_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + start, pos_ - start);
      continue;
    }
    const size_t len = text::ValidSequenceLength(s_, pos_);
    if (len == 0) {
      out += text::kReplacementUTF8;
      ++pos_;
    } else {
      out.append(s_.data() + pos_, len);
      pos_ += len;
    }
  }
}

Error Parser::ParseHex4(char32_t* cp) {
  *cp = 0;
  for (int k = 0; k < 4; ++k) {
    if (AtEnd()) return UnexpectedEnd();
    const int d = text::HexDigit(s_[pos_]);
    if (d < 0) return UnexpectedByte("in \\u escape, expecting a hexadecimal digit");
    *cp = (*cp << 4) | static_cast<char32_t>(d);
    ++pos_;
  }
  return Error();
}

Error Parser::ParseEscape(std::string& out) {
  ++pos_;  // backslash
  if (AtEnd()) return UnexpectedEnd();
  const char e = s_[pos_];
  const char* simple = nullptr;
  switch (e) {
    case '"':
      simple = "\"";
      break;
    case '\\':
      simple = "\\";
      break;
    case '/':
      simple = "/";
      break;
    case 'b':
      simple = "\b";
      break;
    case 'f':
      simple = "\f";
      break;
    case 'n':
      simple = "\n";
      break;
    case 'r':
      simple = "\r";
      break;
    case 't':
      simple = "\t";
      break;
    case 'u':
      break;
    default:
      return UnexpectedByte("in string escape");
  }
  ++pos_;
  if (simple) {
    out += simple;
    return Error();
  }
  char32_t cp = 0;
  if (Error err = ParseHex4(&cp)) return err;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate combines only with an escaped low surrogate right after it; otherwise
    // it stands for U+FFFD and whatever follows is read on its own.
    if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      char32_t low = 0;
      bool isHex = true;
      for (size_t k = 2; k < 6; ++k) {
        const int d = text::HexDigit(s_[pos_ + k]);
        if (d < 0) {
          isHex = false;
          break;
        }
        low = (low << 4) | static_cast<char32_t>(d);
      }
      if (isHex && low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        text::AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return Error();
      }
    }
    out += text::kReplacementUTF8;
    return Error();
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    out += text::kReplacementUTF8;
    return Error();
  }
  text::AppendUTF8(out, cp);
  return Error();
}

std::shared_ptr<Document> FailedDocument() {
  return std::make_shared<Document>();
}

}  // namespace

Document::~Document() {
  Dismantle(root_);
}

Result<std::shared_ptr<Document>> Document::Parse(std::string text, size_t maxValues) {
  auto doc = std::make_shared<Document>();
  doc->text_ = std::move(text);
  Parser p(doc->text_, maxValues);
  Error err = p.ParseValue(doc->root_);
  if (!err) {
    p.SkipSpace();
    if (!p.AtEnd()) err = p.UnexpectedByte("after the top-level value");
  }
  if (err) return {FailedDocument(), err};
  return {doc, Error()};
}

Result<std::shared_ptr<Document>> Document::ParsePrefix(std::string text, size_t maxValues) {
  auto doc = std::make_shared<Document>();
  doc->text_ = std::move(text);
  Parser p(doc->text_, maxValues);
  if (Error err = p.ParseValue(doc->root_)) return {FailedDocument(), err};
  return {doc, Error()};
}

}  // namespace hostagent::json
