#include "pkg/json/lexer.h"

#include <cstdio>

#include "pkg/text/ascii.h"
#include "pkg/text/utf8.h"

namespace hostagent::json {
namespace {

// A space would be hard to see in quotes, so it is shown as byte 0x20, in the form used for
// control and non-ASCII bytes.
std::string DescribeByte(unsigned char c) {
  char buf[16];
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02x", c);
  }
  return buf;
}

}  // namespace

// Reads s_[pos_], so callers test AtEnd first and report a text that stops short with
// UnexpectedEnd.
Error Lexer::UnexpectedByte(const std::string& context) const {
  return SyntaxError("unexpected " + DescribeByte(static_cast<unsigned char>(s_[pos_])) + " " +
                     context);
}

// Expects pos_ on a character. For -012 it accepts -0 and stops at the 1; a text ending in "1."
// gives UnexpectedEnd, as a fraction needs a digit.
Error Lexer::ParseNumber() {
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

Error Lexer::ParseLiteral(std::string_view word) {
  for (char expected : word) {
    if (AtEnd()) return UnexpectedEnd();
    if (s_[pos_] != expected) {
      return UnexpectedByte("in literal " + std::string(word));
    }
    ++pos_;
  }
  return Error();
}

// Expects pos_ on the opening quote. Appends to `out` without clearing it, so after an error it
// holds the part read so far.
Error Lexer::ParseString(std::string& out) {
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
      // One byte is skipped and reading resumes at the next, so two stray bytes such as FF FE give
      // two U+FFFD.
      out += text::kReplacementUTF8;
      ++pos_;
    } else {
      out.append(s_.data() + pos_, len);
      pos_ += len;
    }
  }
}

Error Lexer::ParseHex4(char32_t* cp) {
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

Error Lexer::ParseEscape(std::string& out) {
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
  // Moved only after the switch, so that an unknown escape is reported at its own letter.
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
      // Looks ahead without moving pos_, so an escape that is no low surrogate stays for
      // ParseString to read.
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

}  // namespace hostagent::json
