/*
 * Checks, decodes and encodes UTF-8. ValidSequenceLength is the gate: a length other than 0 is
 * what lets DecodeValidSequence index the bytes with no checks of its own. DecodeUtf8 joins the
 * two and turns a failed check into U+FFFD over one byte. No state is kept between calls.
 */
#include "pkg/text/utf8.h"

#include <cstdint>

namespace hostagent::text {

namespace {

// The bounds test comes first, so a sequence cut short by the end of s fails here.
bool InRange(std::string_view s, size_t i, uint8_t lo, uint8_t hi) {
  if (i >= s.size()) return false;
  const auto b = static_cast<uint8_t>(s[i]);
  return b >= lo && b <= hi;
}

}  // namespace

char32_t DecodeValidSequence(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return (b(i) & 0x1F) << 6 | (b(i + 1) & 0x3F);
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
      return (b(i) & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    default:
      return (b(i) & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 |
             (b(i + 3) & 0x3F);
  }
}

char32_t DecodeUtf8(std::string_view s, size_t pos, size_t* len) {
  const size_t n = ValidSequenceLength(s, pos);
  if (n == 0) {
    *len = 1;
    return kReplacementChar;
  }
  *len = n;
  return DecodeValidSequence(s, pos, n);
}

bool IsBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return 1;
  // The second byte's range depends on the lead byte: it rules out overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  size_t len = 0;
  // C0 and C1 could only start overlong forms of ASCII, so they end in the last branch, as stray
  // continuation bytes and F5 and up do.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;
  } else if (b >= 0xE1 && b <= 0xEC) {
    len = 3;
  } else if (b == 0xED) {
    // ED A0 80 would decode to the surrogate U+D800; A0 is above 9F, so it is refused.
    len = 3, hi = 0x9F;
  } else if (b >= 0xEE && b <= 0xEF) {
    len = 3;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (!InRange(s, i + 1, lo, hi)) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!InRange(s, i + k, 0x80, 0xBF)) return 0;
  }
  return len;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace hostagent::text
