// The JSON reader, whole-text and prefix forms. Every decoded text (strings and member keys),
// written through the JSON writer, must be valid UTF-8 JSON that reads back to the same text; every
// raw span must lie inside the source and parse on its own to a value of the same type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"

namespace json = hostagent::json;

namespace {

void CheckText(const std::string& s) {
  std::string quoted;
  json::AppendQuoted(quoted, s);
  FUZZ_CHECK(fuzz::ValidUtf8(quoted), "writer output not UTF-8: %s", fuzz::Show(quoted).c_str());
  auto back = json::Document::Parse(quoted);
  FUZZ_CHECK(back.ok(), "writer output does not parse: %s: %s", back.err.message().c_str(),
             fuzz::Show(quoted).c_str());
  FUZZ_CHECK(back.value->root().type == json::Type::kString);
  FUZZ_CHECK(back.value->root().str == s, "text changed: %s -> %s", fuzz::Show(s).c_str(),
             fuzz::Show(back.value->root().str).c_str());
}

void CheckSpan(const json::Document& doc, const json::Value& v) {
  FUZZ_CHECK(v.begin <= v.end && v.end <= doc.text().size());
  FUZZ_CHECK(v.end > v.begin);
}

// Walks the tree without recursion; nesting may be as deep as the reader allows.
void Walk(const json::Document& doc, bool reparseSpans) {
  std::vector<const json::Value*> todo{&doc.root()};
  size_t seen = 0;
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    ++seen;
    CheckSpan(doc, *v);
    switch (v->type) {
      case json::Type::kString:
        CheckText(v->str);
        break;
      case json::Type::kNumber: {
        int64_t i = 0;
        uint64_t u = 0;
        bool isInt = v->IsIntegerLiteral(doc.text());
        bool fitsSigned = v->AsInt64(doc.text(), &i);
        bool fitsUnsigned = v->AsUint64(doc.text(), &u);
        FUZZ_CHECK(isInt || (!fitsSigned && !fitsUnsigned));
        if (fitsSigned && fitsUnsigned) FUZZ_CHECK(i >= 0 && static_cast<uint64_t>(i) == u);
        // "-0" is an integer but not an unsigned one.
        if (fitsSigned && i > 0) FUZZ_CHECK(fitsUnsigned);
        break;
      }
      case json::Type::kArray:
        for (const json::Value& item : v->items) todo.push_back(&item);
        break;
      case json::Type::kObject:
        for (const json::Member& m : v->members) {
          FUZZ_CHECK(m.value != nullptr);
          CheckText(m.key);
          todo.push_back(m.value.get());
        }
        break;
      default:
        break;
    }
    // A few spans are parsed on their own; a small budget keeps deep inputs fast.
    if (reparseSpans && seen <= 16) {
      auto alone = json::Document::Parse(std::string(doc.Raw(*v)));
      FUZZ_CHECK(alone.ok(), "raw span does not parse: %s", fuzz::Show(doc.Raw(*v)).c_str());
      FUZZ_CHECK(alone.value->root().type == v->type);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto whole = json::Document::Parse(text);
  auto prefix = json::Document::ParsePrefix(text);
  if (whole.ok()) {
    FUZZ_CHECK(whole.value != nullptr);
    FUZZ_CHECK(prefix.ok(), "Parse accepts what ParsePrefix refuses: %s",
               prefix.err.message().c_str());
    FUZZ_CHECK(prefix.value->root().type == whole.value->root().type);
    FUZZ_CHECK(prefix.value->root().end == whole.value->root().end);
    Walk(*whole.value, true);
  } else {
    FUZZ_CHECK(!whole.err.message().empty());
  }
  if (prefix.ok()) {
    Walk(*prefix.value, !whole.ok());
  } else {
    FUZZ_CHECK(!prefix.err.message().empty());
  }
  return 0;
}
