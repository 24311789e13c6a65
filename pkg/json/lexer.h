// The tokens of JSON text, read in place: white space, strings (unescaped), numbers and the
// literals, each checked against RFC 8259. The document parser and the transcoder are built on
// it, so both accept and refuse exactly the same texts with the same errors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::json {

inline constexpr const char* kUnexpectedEndText = "unexpected end of JSON input";

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The byte at pos(); only when !AtEnd().
  char Peek() const { return s_[pos_]; }
  void Advance() { ++pos_; }
  std::string_view Source() const { return s_; }

  Error SyntaxError(const std::string& what) const {
    return Error("json: syntax error at offset " + std::to_string(pos_) + ": " + what);
  }
  Error UnexpectedByte(const std::string& context) const;
  static Error UnexpectedEnd() { return Error(kUnexpectedEndText, ErrorKind::kUnexpectedEnd); }

  // At an opening quote: appends the unescaped text to `out` (invalid UTF-8 and lone surrogates
  // become U+FFFD) and leaves pos() after the closing quote.
  Error ParseString(std::string& out);
  // At '-' or a digit: skips a number; a leading zero stands alone.
  Error ParseNumber();
  Error ParseLiteral(std::string_view word);

 protected:
  Error ParseEscape(std::string& out);
  Error ParseHex4(char32_t* cp);

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace hostagent::json
