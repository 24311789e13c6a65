/*
 * Builds compact JSON by appending to a single string. Every value and key first passes through
 * BeforeValue, which decides on a comma from the state of the innermost container and from whether
 * a key was just written. Strings and keys then share Quote, which copies clean runs whole and
 * replaces only what needs escaping. Callers must pair each Begin with its End and follow each Key
 * with exactly one value.
 */
#include "pkg/json/writer.h"

#include <charconv>
#include <cmath>

#include "pkg/json/float_text.h"
#include "pkg/text/utf8.h"

namespace hostagent::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape for an ASCII byte, or null when it is written as it stands.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool NeedsHexEscape(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == '&';
}

// Sets the unsupported-value error for a non-finite float; true when `v` is not finite.
template <class F>
bool RefuseNonFinite(F v, Error& err) {
  if (std::isfinite(v)) return false;
  // Only the first failure is recorded; later ones are still refused but leave the error alone.
  if (err.ok()) {
    const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    err = Error(std::string("json: unsupported value: ") + what, ErrorKind::kUnsupportedValue);
  }
  return true;
}

// Characters that log lines escape beyond the wire's rules.
bool EscapedInLogs(char32_t cp) {
  return cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || text::IsBidiControl(cp);
}

void AppendHex4(std::string& out, char32_t cp) {
  out += "\\u";
  // Takes four bits at a time from the top, so U+202E gives 2, 0, 2, e. Four digits hold code
  // points up to U+FFFF, which covers all that EscapedInLogs selects.
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

void Quote(std::string& out, std::string_view s, bool forLog) {
  out.push_back('"');
  size_t runStart = 0;  // start of the bytes not yet copied that need no escaping
  size_t i = 0;
  // Must run before an escape is appended and before `i` moves on, or bytes would be lost or out
  // of order. The caller then sets runStart past the escaped input.
  auto flush = [&] { out.append(s.data() + runStart, i - runStart); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // This check comes first because DEL is ASCII and would otherwise be copied by the branch
    // below. Invalid bytes have length 0 and go on to the replacement step.
    if (forLog) {
      const size_t len = text::ValidSequenceLength(s, i);
      const char32_t cp = len != 0 ? text::DecodeValidSequence(s, i, len) : 0;
      if (len != 0 && EscapedInLogs(cp)) {
        flush();
        AppendHex4(out, cp);
        i += len;
        runStart = i;
        continue;
      }
    }
    if (c < 0x80) {
      if (const char* esc = ShortEscape(c)) {
        flush();
        out += esc;
      } else if (NeedsHexEscape(c)) {
        flush();
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        ++i;
        continue;
      }
      runStart = ++i;
      continue;
    }
    const size_t len = text::ValidSequenceLength(s, i);
    // Only one byte is skipped, so each byte of a broken sequence gets its own replacement: a
    // cut-short E2 82 yields two.
    if (len == 0) {
      flush();
      out += "\\ufffd";
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in some readers; always escape them.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      i += 3;
      runStart = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  Quote(out, s, false);
}

void AppendLogQuoted(std::string& out, std::string_view s) {
  Quote(out, s, true);
}

void Writer::BeforeValue() {
  // The comma, if needed, was written before the key, so the value after the colon takes none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // With no open container there is nothing to separate. In [1,2] the entry is false at 1, so no
  // comma is written and it turns true; at 2 it is true and the comma goes out.
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_.push_back(',');
    hasElement_.back() = true;
  }
}

void Writer::BeginObject() {
  // Must come before the push, since the comma depends on the parent's entry and not on the new
  // container's.
  BeforeValue();
  out_.push_back('{');
  hasElement_.push_back(false);
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!hasElement_.empty()) hasElement_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  hasElement_.push_back(false);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!hasElement_.empty()) hasElement_.pop_back();
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // The longest values, such as -9223372036854775808, take 20 characters, so to_chars always has
  // room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  // A refused number leaves a gap after its comma or key, so err() must be checked before the text
  // is used.
  if (RefuseNonFinite(v, err_)) return;
  AppendFloat64(out_, v);
}

void Writer::Float(float v) {
  BeforeValue();
  if (RefuseNonFinite(v, err_)) return;
  // Kept apart from Double because widening 0.1f to a double would need the digits
  // 0.10000000149011612 to read back.
  AppendFloat32(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view json) {
  // Counts as one element for the commas, so `json` must hold exactly one complete value.
  BeforeValue();
  out_.append(json);
}

}  // namespace hostagent::json
