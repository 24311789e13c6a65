/*
 * Checks UTF-8 measuring, decoding and encoding against one another, then the classifier for
 * bidirectional controls. ValidSequenceLength comes first and its non-zero result is what
 * DecodeValidSequence is given; DecodeUtf8 does both jobs and also copes with invalid input.
 */
#include "pkg/text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace hostagent::text {
namespace {

// The edges of every lead byte's range, and each way a sequence can be invalid. `len` 0 means
// not valid; then DecodeUtf8 reads U+FFFD over one byte.
TEST(UTF8, SequenceLengthsAndCodePoints) {
  // The invalid rows sit just past a limit: C1 BF would be 0x7F, which fits one byte; ED A0 80
  // would be the surrogate D800; F4 90 80 80 would be 0x110000. A genuine U+FFFD has length 3, so
  // the length, not the code point, tells it from an error.
  struct Case {
    const char* name;
    std::string_view in;
    size_t len;
    char32_t cp;
  } cases[] = {
      {"NUL", std::string_view("\0", 1), 1, 0},
      {"DEL", "\x7F", 1, 0x7F},
      {"first of two bytes", "\xC2\x80", 2, 0x80},
      {"last of two bytes", "\xDF\xBF", 2, 0x7FF},
      {"first of three bytes", "\xE0\xA0\x80", 3, 0x800},
      {"before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"after the surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"replacement character", "\xEF\xBF\xBD", 3, 0xFFFD},
      {"first of four bytes", "\xF0\x90\x80\x80", 4, 0x10000},
      {"last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"stray continuation", "\x80", 0, kReplacementChar},
      {"overlong two bytes", "\xC1\xBF", 0, kReplacementChar},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, kReplacementChar},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, kReplacementChar},
      {"surrogate", "\xED\xA0\x80", 0, kReplacementChar},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, kReplacementChar},
      {"lead F5", "\xF5\x80\x80\x80", 0, kReplacementChar},
      {"lead FF", "\xFF", 0, kReplacementChar},
      {"cut short at the end", "\xE2\x82", 0, kReplacementChar},
      {"cut short by ASCII",
       "\xC2"
       "A",
       0, kReplacementChar},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ValidSequenceLength(tc.in, 0), tc.len) << tc.name;
    // DecodeValidSequence takes a length already found valid, so it is not called for the rows
    // with 0.
    if (tc.len != 0) {
      EXPECT_EQ(DecodeValidSequence(tc.in, 0, tc.len), tc.cp) << tc.name;
    }
    // A value no row expects, so a length that DecodeUtf8 failed to set would show.
    size_t len = 99;
    EXPECT_EQ(DecodeUtf8(tc.in, 0, &len), tc.cp) << tc.name;
    EXPECT_EQ(len, tc.len == 0 ? 1 : tc.len) << tc.name;
  }
}

TEST(UTF8, AppendReadsBack) {
  // Both sides of each step in encoded length (7F/80, 7FF/800, FFFF/10000) and of the surrogate
  // gap (D7FF/E000).
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                      0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendUTF8(s, cp);
    const size_t len = ValidSequenceLength(s, 0);
    EXPECT_EQ(len, s.size()) << std::hex << static_cast<uint32_t>(cp);
    if (len != 0) {
      EXPECT_EQ(DecodeValidSequence(s, 0, len), cp) << std::hex << static_cast<uint32_t>(cp);
    }
  }
  std::string replacement;
  AppendUTF8(replacement, kReplacementChar);
  EXPECT_EQ(replacement, kReplacementUTF8);
}

TEST(UTF8, BidiControlsAndTheirNeighbours) {
  // Tests the ends of each group and the code points just outside: 202A and 202E are controls,
  // 2029 and 202F are not.
  struct Case {
    char32_t cp;
    bool bidi;
  } cases[] = {
      {0x061B, false}, {0x061C, true},  {0x061D, false}, {0x200D, false}, {0x200E, true},
      {0x200F, true},  {0x2010, false}, {0x2029, false}, {0x202A, true},  {0x202E, true},
      {0x202F, false}, {0x2065, false}, {0x2066, true},  {0x2069, true},  {0x206A, false},
      {'A', false},    {0xFEFF, false},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(IsBidiControl(tc.cp), tc.bidi) << std::hex << static_cast<uint32_t>(tc.cp);
}

}  // namespace
}  // namespace hostagent::text
