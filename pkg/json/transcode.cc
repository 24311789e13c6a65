/*
 * Copies one JSON value from a Lexer to a Writer token by token, without building a tree. In
 * TranscodeValue the outer loop reads a scalar or opens a container, and the inner loop closes
 * finished containers until a comma asks for another element. The `open` stack tells both loops
 * which bracket and separators to expect, and its depth tells the two lambdas when a member of the
 * root object starts and ends. Transcode adds the check that nothing follows the value, and
 * FindMember searches the recorded spans.
 */
#include "pkg/json/transcode.h"

#include "pkg/json/value.h"

namespace hostagent::json {
namespace {

Error TooLarge(size_t max) {
  return Error("json: the text is over " + std::to_string(max) + " bytes once written again",
               ErrorKind::kTooLarge);
}

}  // namespace

Error TranscodeValue(Lexer& lex, Writer* w, const TranscodeOptions& o) {
  // One entry per open container: true for an object.
  std::vector<bool> open;
  // The writer may already hold text, so sizes and spans are counted from here. A null writer
  // counts as zero bytes, so the output bound never trips while a value is only skipped.
  const size_t base = w ? w->str().size() : 0;
  std::string text;  // a string's unescaped bytes, reused
  size_t memberBegin = 0;
  const bool spans = o.members != nullptr;
  auto outSize = [&] { return w ? w->str().size() - base : 0; };
  // A value that ends at the top level of the root object closes the span of its member.
  auto valueDone = [&] {
    // Depth 1 with an object at the bottom means the value just finished belongs directly to the
    // root. In {"a":[1]} the 1 ends at depth 2 and is passed over; the array ends at depth 1 and
    // closes the span of "a".
    if (spans && open.size() == 1 && open[0]) {
      o.members->back().begin = memberBegin;
      o.members->back().end = outSize();
    }
  };
  // After '{' or ',' in an object: the key and its colon.
  auto member = [&]() -> Error {
    lex.SkipSpace();
    if (lex.AtEnd()) return Lexer::UnexpectedEnd();
    if (lex.Peek() != '"') return lex.UnexpectedByte("where an object key should start");
    // ParseString appends, so the previous string must be cleared first.
    text.clear();
    if (Error err = lex.ParseString(text)) return err;
    lex.SkipSpace();
    if (lex.AtEnd()) return Lexer::UnexpectedEnd();
    if (lex.Peek() != ':') return lex.UnexpectedByte("after object key, expecting ':'");
    lex.Advance();
    if (w) w->Key(text);
    // This runs only inside an object, so depth 1 alone identifies the root object. Key has
    // already written the colon, so the span starts at the value: for {"a":1} the output is 5
    // bytes long here, giving begin 5 and later end 6.
    if (spans && open.size() == 1) {
      o.members->push_back(MemberSpan{text, 0, 0});
      memberBegin = outSize();
    }
    return Error();
  };
  for (;;) {
    lex.SkipSpace();
    if (lex.AtEnd()) return Lexer::UnexpectedEnd();
    const char c = lex.Peek();
    if (c == '{' || c == '[') {
      // Tested before the push: with a limit of 10000, the 10000th container opens at size 9999
      // and the next one is refused.
      if (open.size() >= static_cast<size_t>(kMaxDepth)) {
        return lex.SyntaxError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      }
      lex.Advance();
      if (w) c == '{' ? w->BeginObject() : w->BeginArray();
      open.push_back(c == '{');
      lex.SkipSpace();
      if (lex.AtEnd()) return Lexer::UnexpectedEnd();
      // An empty container falls through to the closing loop, which consumes its bracket.
      // Otherwise the first element is read by the next round.
      if (lex.Peek() != (c == '{' ? '}' : ']')) {
        if (c == '{') {
          if (Error err = member()) return err;
        }
        continue;
      }
    } else {
      const size_t start = lex.pos();
      switch (c) {
        case '"':
          text.clear();
          if (Error err = lex.ParseString(text)) return err;
          if (w) w->String(text);
          break;
        case 't':
          if (Error err = lex.ParseLiteral("true")) return err;
          if (w) w->Bool(true);
          break;
        case 'f':
          if (Error err = lex.ParseLiteral("false")) return err;
          if (w) w->Bool(false);
          break;
        case 'n':
          if (Error err = lex.ParseLiteral("null")) return err;
          if (w) w->Null();
          break;
        default:
          if (c != '-' && !IsDigit(c)) return lex.UnexpectedByte("where a value should start");
          if (Error err = lex.ParseNumber()) return err;
          // Only '-', digits, '.', 'e', 'E' and '+' were accepted: the token stands as read.
          if (w) w->Raw(lex.Source().substr(start, lex.pos() - start));
          break;
      }
      valueDone();
    }
    if (outSize() > o.maxOutput) return TooLarge(o.maxOutput);

    // Close finished containers until one expects a further element, or the value is done.
    for (;;) {
      // Returning before SkipSpace leaves the lexer right after the value, with any following
      // white space unread.
      if (open.empty()) return Error();
      const bool isObject = open.back();
      lex.SkipSpace();
      if (lex.AtEnd()) return Lexer::UnexpectedEnd();
      const char d = lex.Peek();
      if (d == (isObject ? '}' : ']')) {
        lex.Advance();
        if (w) isObject ? w->EndObject() : w->EndArray();
        open.pop_back();
        // Must follow the pop, so that `open` describes the parent of the container that just
        // ended.
        valueDone();
        continue;
      }
      if (d != ',') {
        return lex.UnexpectedByte(isObject ? "after object member, expecting ',' or '}'"
                                           : "after array element, expecting ',' or ']'");
      }
      lex.Advance();
      if (isObject) {
        if (Error err = member()) return err;
      }
      // After a comma a value is mandatory, so [1,] fails in the next round, where ']' cannot
      // start a value.
      break;
    }
  }
}

Result<std::string> Transcode(std::string_view text, const TranscodeOptions& o) {
  Result<std::string> out;
  Lexer lex(text);
  Writer w;
  if (Error err = TranscodeValue(lex, &w, o)) {
    out.err = err;
    return out;
  }
  lex.SkipSpace();
  if (!lex.AtEnd()) {
    out.err = lex.UnexpectedByte("after the top-level value");
    return out;
  }
  out.value = w.Take();
  return out;
}

const MemberSpan* FindMember(const std::vector<MemberSpan>& members, std::string_view key) {
  const MemberSpan* found = nullptr;
  for (const MemberSpan& m : members) {
    // No early exit: a later duplicate replaces an earlier one, as in Value::Find. The pointer is
    // valid only while the vector is unchanged.
    if (m.key == key) found = &m;
  }
  return found;
}

}  // namespace hostagent::json
