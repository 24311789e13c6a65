/*
 * Pins down the byte-level ASCII helpers and the trimming and splitting that follow the same idea
 * of white space. The two classifiers are run over all 256 byte values, so a wrongly accepted byte
 * cannot hide; the string functions are checked with tables that include NUL and bytes from 0x80
 * up.
 */
#include "pkg/text/ascii.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace hostagent::text {
namespace {

// Exactly the six ASCII white space bytes count; the bytes other classifiers add (the C0
// separators 0x1C-0x1F, NEL 0x85, no-break space 0xA0) and NUL do not.
TEST(IsSpace, OnlyTheSixASCIIWhiteSpaceBytes) {
  const std::string_view space = " \t\n\v\f\r";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The view's length stops before the literal's terminator, so find('\0') gives npos and NUL is
    // expected not to be a space.
    EXPECT_EQ(IsSpace(c), space.find(c) != std::string_view::npos) << "byte " << b;
  }
}

TEST(HexDigit, BothCasesAndNothingAround) {
  struct Case {
    char c;
    int want;
  } cases[] = {
      {'0', 0},   {'9', 9},  {'a', 10}, {'f', 15},    {'A', 10},    {'F', 15},    {'/', -1},
      {':', -1},  {'@', -1}, {'G', -1}, {'`', -1},    {'g', -1},    {'x', -1},    {' ', -1},
      {'\0', -1}, {'-', -1}, {'+', -1}, {'\x80', -1}, {'\xB0', -1}, {'\xFF', -1},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(HexDigit(tc.c), tc.want) << "byte " << static_cast<int>(static_cast<uint8_t>(tc.c));
  }
  // Catches a stray digit the table does not name: 10 decimal digits plus 6 letters in each case
  // make 22.
  int digits = 0;
  for (int b = 0; b < 256; ++b) digits += HexDigit(static_cast<char>(b)) >= 0;
  EXPECT_EQ(digits, 22);
}

TEST(TrimSpace, DropsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  42\r", "42"},
      {"a b", "a b"},
      {"\x85x\xA0", "\x85x\xA0"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const Case& tc : cases) EXPECT_EQ(TrimSpace(tc.in), tc.want) << tc.in;
}

TEST(Fields, SplitAtRunsOfWhiteSpace) {
  // Literals are broken up after \xA0 and \x1F because a hex escape would otherwise swallow the
  // following b or c.
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"one", {"one"}},
      {"  a\t\tb \r\n c  ", {"a", "b", "c"}},
      {"a\vb\fc", {"a", "b", "c"}},
      // Not white space: the pieces keep these bytes.
      {"a\xA0"
       "b \x1F"
       "c",
       {"a\xA0"
        "b",
        "\x1F"
        "c"}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Fields(tc.in), tc.want) << tc.in;
    // SplitFields returns the full number of pieces even when they outnumber the slots, and leaves
    // spare slots alone: "a\vb\fc" gives 3 with a and b stored, "one" gives 1 and the second slot
    // stays "unset".
    std::array<std::string_view, 2> firstTwo{"unset", "unset"};
    EXPECT_EQ(SplitFields(tc.in, firstTwo), tc.want.size()) << tc.in;
    for (size_t i = 0; i < firstTwo.size(); ++i) {
      EXPECT_EQ(firstTwo[i], i < tc.want.size() ? tc.want[i] : "unset") << tc.in << " #" << i;
    }
  }
}

}  // namespace
}  // namespace hostagent::text
