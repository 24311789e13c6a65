/*
 * Measures, cuts and folds UTF-8 text by the columns it takes on a terminal. CharAt splits a
 * string into characters with a byte length and a width taken from CodePointWidth; the cutting and
 * folding functions step by it, so they agree with DisplayWidth on what fits and never split a
 * valid sequence. The functions at the end stand apart: they read a table width from text and
 * format times for a cell.
 */
#include "tools/hostctl/show/text.h"

#include <algorithm>
#include <ctime>

#include "pkg/text/utf8.h"

namespace hostagent::hostctl {

namespace {

// Both ends belong to the range.
struct Range {
  char32_t first;
  char32_t last;
};

// Characters a terminal draws in no column of their own: combining marks (they join the
// character before them), Hangul vowel and final jamo, variation selectors and tags.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A},
    {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x082D},   {0x0859, 0x085B},
    {0x08D3, 0x08E1},   {0x08E3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},
    {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},
    {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},
    {0x09E2, 0x09E3},   {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},   {0x0A41, 0x0A4D},
    {0x0A70, 0x0A71},   {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC8},
    {0x0ACD, 0x0ACD},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},   {0x0B3F, 0x0B3F},
    {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},   {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},
    {0x0C3E, 0x0C40},   {0x0C46, 0x0C56},   {0x0CBC, 0x0CBC},   {0x0CCC, 0x0CCD},
    {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECD},
    {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},   {0x0F39, 0x0F39},
    {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},   {0x0F8D, 0x0FBC},
    {0x102D, 0x1030},   {0x1032, 0x1037},   {0x1039, 0x103A},   {0x1160, 0x11FF},
    {0x135D, 0x135F},   {0x1712, 0x1714},   {0x17B4, 0x17B5},   {0x17B7, 0x17BD},
    {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x180B, 0x180D},   {0x1AB0, 0x1AFF},
    {0x1B00, 0x1B03},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x20D0, 0x20FF},
    {0x2CEF, 0x2CF1},   {0x2DE0, 0x2DFF},   {0x302A, 0x302D},   {0x3099, 0x309A},
    {0xA66F, 0xA672},   {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},
    {0xA8E0, 0xA8F1},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0x1D167, 0x1D169}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B},
    {0x1D1AA, 0x1D1AD}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Characters a terminal draws two columns wide: East Asian wide and full-width forms, and the
// emoji that are shown as pictures by default.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// The ranges must be sorted and must not overlap. The search finds the first range that ends at or
// after `cp`, and its start then decides: 0x0484 lands in 0x0483-0x0489 and matches, while 0x0490
// finds 0x0591-0x05BD, which starts above it, and does not.
template <size_t N>
bool InRanges(const Range (&ranges)[N], char32_t cp) {
  const Range* end = ranges + N;
  const Range* r = std::lower_bound(ranges, end, cp,
                                    [](const Range& range, char32_t c) { return range.last < c; });
  return r != end && r->first <= cp;
}

// One character of `s`: its length in bytes and its columns; a byte that is not valid UTF-8 is
// one character of one column.
struct Char {
  size_t len;
  size_t width;
};

Char CharAt(std::string_view s, size_t i) {
  const size_t len = text::ValidSequenceLength(s, i);
  // An invalid byte still has length 1, so loops that advance by `len` always move on.
  if (len == 0) return {1, 1};
  return {len, CodePointWidth(text::DecodeValidSequence(s, i, len))};
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one column

}  // namespace

size_t CodePointWidth(char32_t cp) {
  // Both tables start at or above 0x300, so the search can be skipped. Control characters count as
  // one column here, too.
  if (cp < 0x300) return 1;
  // Must come before the wide test: 0x302A, for one, lies in both tables and has to count as 0.
  if (InRanges(kZeroWidth, cp)) return 0;
  return InRanges(kWide, cp) ? 2 : 1;
}

size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII is by far the most common case.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      n++;
      i++;
      continue;
    }
    const Char c = CharAt(s, i);
    n += c.width;
    i += c.len;
  }
  return n;
}

std::string TruncateToWidth(std::string_view s, size_t width) {
  size_t columns = 0;
  for (size_t i = 0; i < s.size();) {
    const Char c = CharAt(s, i);
    // Stops before the first character that does not fit, so two wide characters at width 3 give
    // one, 2 columns wide. Zero-width marks add nothing and stay with the last character kept.
    if (columns + c.width > width) return std::string(s.substr(0, i));
    columns += c.width;
    i += c.len;
  }
  return std::string(s);
}

std::string ElideMiddle(std::string_view s, size_t width) {
  if (DisplayWidth(s) <= width) return std::string(s);
  // Without this, `room` below would wrap around.
  if (width == 0) return "";
  std::vector<Char> chars;
  // UTF-8 is split from the front, so the characters are listed first and the end can then be
  // walked backwards.
  for (size_t i = 0; i < s.size(); i += chars.back().len) chars.push_back(CharAt(s, i));
  // One column goes to the ellipsis, and an odd one left over goes to the end. "abcdefghij" at 6
  // has room 5, of which the end may take 3: "ab…hij".
  const size_t room = width - 1;
  const size_t tailRoom = room - room / 2;
  // The end: whole characters from the back while they fit (zero-width marks go with the
  // character before them).
  size_t tailStart = s.size();
  size_t tailWidth = 0;
  for (size_t k = chars.size(); k > 0; k--) {
    const Char& c = chars[k - 1];
    if (tailWidth + c.width > tailRoom) break;
    tailWidth += c.width;
    tailStart -= c.len;
  }
  // Marks whose own character did not fit would otherwise join the ellipsis, so they are dropped
  // from the end.
  while (tailStart < s.size() && CharAt(s, tailStart).width == 0) {
    tailStart += CharAt(s, tailStart).len;
  }
  // The head gets what the end really left, not a fixed half. If one wide character fills just 2
  // of the end's 3 columns, a room of 5 leaves the head 3.
  std::string head =
      TruncateToWidth(s.substr(0, tailStart), room - DisplayWidth(s.substr(tailStart)));
  return head + std::string(kEllipsis) + std::string(s.substr(tailStart));
}

std::vector<std::string> FoldToWidth(std::string_view s, size_t width, size_t indent,
                                     size_t restIndent) {
  if (width == 0) return {std::string(indent, ' ') + std::string(s)};
  std::vector<std::string> lines;
  // At most half the width goes to the indent, so text keeps some room even on a very narrow
  // terminal.
  size_t pad = std::min(indent, width / 2);
  for (;;) {
    const size_t room = width - pad;  // at least 1
    std::string piece = TruncateToWidth(s, room);
    // A character wider than the room still takes a line of its own.
    if (piece.empty()) piece = std::string(s.substr(0, CharAt(s, 0).len));
    size_t take = piece.size();
    size_t skip = 0;
    if (take < s.size()) {
      // Break after the last blank that fits, when there is text before it.
      size_t blank = piece.find_last_of(' ');
      // The piece already ends at a word, so it is kept whole and the blank after it is dropped.
      // "one two three" gives "one two" and "three" at width 7 this way, and at width 8 through
      // the branch below. A blank at the very start is no break, as it would give an empty line; a
      // word with no blank before it is split where the room ends.
      if (s[take] == ' ') {
        skip = 1;
      } else if (blank != std::string::npos && blank > 0) {
        take = blank;
        skip = 1;
      }
    }
    lines.push_back(std::string(pad, ' ') + std::string(s.substr(0, take)));
    // `take` is at least 1 while text remains, so each round shortens `s` and the loop ends.
    s.remove_prefix(take + skip);
    if (s.empty()) return lines;
    pad = std::min(restIndent, width / 2);
  }
}

size_t TableWidth(const char* columnsEnv, size_t terminal) {
  if (columnsEnv == nullptr) return terminal;
  std::string_view text(columnsEnv);
  // Six digits at most keep `n` below a million, so the sum cannot overflow.
  if (text.empty() || text.size() > 6) return terminal;
  size_t n = 0;
  for (char c : text) {
    // One character that is not a digit rejects the whole text, signs and blanks included.
    if (c < '0' || c > '9') return terminal;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  // "120" gives 120; "0" and "100001" fall back to the terminal's width.
  return n >= 1 && n <= 100000 ? n : terminal;
}

std::string FormatLocalMillis(int64_t millis) {
  if (millis <= 0) return "-";
  return FormatLocalSeconds(millis / 1000);
}

std::string FormatShortLocalMillis(int64_t millis, int64_t nowSeconds) {
  const int64_t seconds = millis / 1000;
  // Times out of range are answered before any conversion is tried.
  if (millis <= 0 || seconds > 253402300799LL) return "-";
  time_t t = static_cast<time_t>(seconds);
  time_t now = static_cast<time_t>(nowSeconds);
  // Two results are needed side by side, which localtime_r allows by filling the caller's own
  // structs.
  struct tm tm {};
  struct tm today {};
  if (localtime_r(&t, &tm) == nullptr || localtime_r(&now, &today) == nullptr) return "-";
  const char* format = "%Y";
  // The day of the year is compared only within one year, as the same number comes back every
  // year. A start earlier today gives "09:30", one on 5 March of this year "Mar05", and one last
  // December, seen in January, the year alone.
  if (tm.tm_year == today.tm_year) {
    format = tm.tm_yday == today.tm_yday ? "%H:%M" : "%b%d";
  }
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), format, &tm);
  // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified.
  if (n == 0) return "-";
  return std::string(buf, n);
}

}  // namespace hostagent::hostctl
