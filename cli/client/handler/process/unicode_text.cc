/*
 * Walks UTF-8 text one decoded character at a time, either to lower-case it or to split it at
 * white space. Both loops advance by the byte length that DecodeUtf8 reports, so an index always
 * sits at the start of the next piece to decode.
 */
#include "cli/client/handler/process/unicode_text.h"

#include <algorithm>

#include "pkg/text/utf8.h"

namespace hostagent::handler {
namespace {

uint32_t SimpleLower(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  using unicode_detail::kLowerPairCount;
  using unicode_detail::kLowerPairs;
  const unicode_detail::LowerPair* end = kLowerPairs + kLowerPairCount;
  // lower_bound finds the first entry not below c, which may belong to a larger character, hence
  // the equality check after it.
  const unicode_detail::LowerPair* it = std::lower_bound(
      kLowerPairs, end, c,
      [](const unicode_detail::LowerPair& p, uint32_t value) { return p.from < value; });
  return (it != end && it->from == c) ? it->to : c;
}

}  // namespace

std::string LowerUnicode(std::string_view s) {
  std::string out;
  // Only a starting size: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    uint32_t c = text::DecodeUtf8(s, i, &n);
    text::AppendUTF8(out, SimpleLower(c));
    i += n;
  }
  return out;
}

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> UnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    uint32_t c = text::DecodeUtf8(s, i, &n);
    if (IsUnicodeSpace(c)) {
      if (inField) out.push_back(s.substr(start, i - start));
      inField = false;
    } else if (!inField) {
      start = i;
      inField = true;
    }
    i += n;
  }
  // The last field has no white space after it to close it. In " a  b", "a" is pushed at index 2,
  // while "b", begun at index 4, is pushed here.
  if (inField) out.push_back(s.substr(start));
  return out;
}

}  // namespace hostagent::handler
