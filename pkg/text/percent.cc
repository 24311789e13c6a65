/*
 * Turns percent-escaped text into raw bytes in one left-to-right pass that stops at the first
 * malformed escape.
 */
#include "pkg/text/percent.h"

#include "pkg/text/ascii.h"

namespace hostagent::text {

bool PercentDecode(std::string_view in, std::string* out, PlusSign plus) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    if (c == '+' && plus == PlusSign::kBlank) {
      out->push_back(' ');
      continue;
    }
    if (c != '%') {
      out->push_back(c);
      continue;
    }
    // Both digits must lie inside `in`: for "%4", i + 2 equals the size, 2, so the escape fails.
    const int hi = i + 2 < in.size() ? HexDigit(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace hostagent::text
