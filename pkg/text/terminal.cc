/*
 * Copies text one UTF-8 sequence at a time, putting '?' for what a terminal should not receive.
 */
#include "pkg/text/terminal.h"

#include "pkg/text/utf8.h"

namespace hostagent::text {

bool IsUnsafeOnTerminal(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || IsBidiControl(cp) ||
         (cp >= 0x200B && cp <= 0x200D) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = ValidSequenceLength(s, i);
    if (len == 0) {
      out += '?';
      // Skips one byte only, so a valid character after a bad byte survives: C3 41 gives "?A".
      i++;
      continue;
    }
    if (IsUnsafeOnTerminal(DecodeValidSequence(s, i, len))) {
      out += '?';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace hostagent::text
