// The document parser. It is iterative: open containers live on an explicit stack bounded by
// kMaxDepth, so hostile nesting costs heap, never native stack.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pkg/json/lexer.h"
#include "pkg/json/value.h"
#include "pkg/text/ascii.h"
#include "pkg/text/utf8.h"

namespace hostagent::json {

namespace {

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

class Parser : public Lexer {
 public:
  Parser(std::string_view s, size_t maxValues) : Lexer(s), maxValues_(maxValues) {}

  // Parses one value into `root`, leaving pos() just after it.
  Error ParseValue(Value& root);

 private:
  Error ParseScalar(Value& v);
  // After '{' or ',' inside an object: reads `"key":` and adds a member; returns its value.
  Error BeginMember(Value& object, Value** next);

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
