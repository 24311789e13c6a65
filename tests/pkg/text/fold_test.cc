#include "pkg/text/fold.h"

#include <gtest/gtest.h>

#include <string_view>

namespace hostagent::text {
namespace {

TEST(LowerASCII, FoldsOnlyCapitalLetters) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(LowerASCII(c), want) << "byte " << b;
  }
}

// The two folds side by side, on the inputs where they agree and where they differ: the wide
// fold takes U+017F for 's' and U+212A for 'k', but only from the key and only toward a
// lower-case ASCII name.
TEST(EqualFold, ASCIIAndNameVariants) {
  struct Case {
    std::string_view a;  // for EqualFoldName: the key
    std::string_view b;  // for EqualFoldName: the name
    bool ascii;
    bool name;
  } cases[] = {
      {"pids", "pids", true, true},
      {"PIDs", "pids", true, true},
      {"Process_Name", "process_name", true, true},
      {"pid", "pids", false, false},
      {"pidss", "pids", false, false},
      {"", "", true, true},
      // '@' and '`', '[' and '{' differ by the letter-case bit but are not letters.
      {"@", "`", false, false},
      {"[", "{", false, false},
      // Long s and Kelvin sign: folded by the wide variant only.
      {"pid\xC5\xBF", "pids", false, true},
      {"\xE2\x84\xAA", "k", false, true},
      {"arg_\xE2\x84\xAA"
       "eyword",
       "arg_keyword", false, true},
      {"\xC5\xBF", "k", false, false},
      {"\xE2\x84\xAA", "s", false, false},
      {"\xC5", "s", false, false},
      {"\xE2\x84", "k", false, false},
      // Upper case in the name matches nothing under the wide variant.
      {"a", "A", true, false},
      {"A", "A", true, false},
      // Equal bytes from 0x80 up: equal under the ASCII fold, never a field name.
      {"\xC3\xA9", "\xC3\xA9", true, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(EqualFoldASCII(tc.a, tc.b), tc.ascii) << tc.a << " ~ " << tc.b;
    EXPECT_EQ(EqualFoldASCII(tc.b, tc.a), tc.ascii) << tc.b << " ~ " << tc.a;
    EXPECT_EQ(EqualFoldName(tc.a, tc.b), tc.name) << tc.a << " ~ " << tc.b;
  }
}

}  // namespace
}  // namespace hostagent::text
