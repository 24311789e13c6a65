/*
 * Copies JSON text in one pass, tracking only whether it is inside a string: white space is
 * dropped outside strings, and characters are checked and escaped inside them.
 */
#include "tools/hostctl/show/json_text.h"

#include <cstdio>

#include "pkg/text/utf8.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

void AppendEscape(std::string& out, char32_t cp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string SanitizeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (!inString) {
      if (c == '"') inString = true;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
      i++;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      i++;
      continue;
    }
    // The backslash and the character after it are copied as a pair, so an escaped quote does not
    // end the string.
    if (c == '\\' && i + 1 < json.size()) {
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    const size_t len = text::ValidSequenceLength(json, i);
    if (len == 0) {
      AppendEscape(out, 0xFFFD);
      // Skips a single byte, so each invalid byte gets its own escape and valid text right after
      // it is kept.
      i++;
      continue;
    }
    const char32_t cp = text::DecodeValidSequence(json, i, len);
    if (IsUnsafeOnTerminal(cp)) {
      AppendEscape(out, cp);
    } else {
      out.append(json.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace hostagent::hostctl
