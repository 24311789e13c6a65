#include "cli/client/handler/process/unicode_text.h"

#include <algorithm>

namespace hostagent::handler {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

uint32_t SimpleLower(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  using unicode_detail::kLowerPairCount;
  using unicode_detail::kLowerPairs;
  const unicode_detail::LowerPair* end = kLowerPairs + kLowerPairCount;
  const unicode_detail::LowerPair* it = std::lower_bound(
      kLowerPairs, end, c,
      [](const unicode_detail::LowerPair& p, uint32_t value) { return p.from < value; });
  return (it != end && it->from == c) ? it->to : c;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

uint32_t DecodeUtf8(std::string_view s, size_t pos, size_t* len) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  auto cont = [&](size_t i) { return pos + i < s.size() && (byte(i) & 0xC0) == 0x80; };
  *len = 1;
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kReplacement;
    *len = 2;
    return (uint32_t{b0} & 0x1F) << 6 | (byte(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kReplacement;
    uint32_t c = (uint32_t{b0} & 0x0F) << 12 | uint32_t{byte(1) & 0x3Fu} << 6 | (byte(2) & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;  // overlong, surrogate
    *len = 3;
    return c;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacement;
    uint32_t c = (uint32_t{b0} & 0x07) << 18 | uint32_t{byte(1) & 0x3Fu} << 12 |
                 uint32_t{byte(2) & 0x3Fu} << 6 | (byte(3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return kReplacement;
    *len = 4;
    return c;
  }
  return kReplacement;
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    uint32_t c = DecodeUtf8(s, i, &n);
    AppendUtf8(out, SimpleLower(c));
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
    uint32_t c = DecodeUtf8(s, i, &n);
    if (IsUnicodeSpace(c)) {
      if (inField) out.push_back(s.substr(start, i - start));
      inField = false;
    } else if (!inField) {
      start = i;
      inField = true;
    }
    i += n;
  }
  if (inField) out.push_back(s.substr(start));
  return out;
}

}  // namespace hostagent::handler
