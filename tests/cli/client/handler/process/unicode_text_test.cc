// Lower-casing and white-space splitting of names and command lines.
#include "cli/client/handler/process/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hostagent::handler {
namespace {

TEST(UnicodeLower, SimpleMappingsAndInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"SSHD", "sshd"},
      {"ÄÖÜ ẞ", "äöü ß"},
      {"ΣΑΣ", "σασ"},      // simple mapping: no final-sigma rule
      {"İ", "i"},          // one character to one, not i + combining dot
      {"\u212A", "k"},     // KELVIN SIGN
      {"ǅ", "ǆ"},          // title case letter
      {"𐐀", "𐐨"},          // outside the basic plane
      {"ß日本", "ß日本"},  // no mapping
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xc3", "\uFFFD"},                                // cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xe2\x82", "\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LowerUnicode(in), want) << in;
}

TEST(UnicodeFields, SplitsAtEveryKindOfWhiteSpace) {
  const char* spaces[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",
                          "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005", "\u200A",
                          "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* sp : spaces) {
    std::string s = std::string(sp) + "a" + sp + sp + "b" + sp;
    EXPECT_EQ(UnicodeFields(s), (std::vector<std::string_view>{"a", "b"})) << s;
  }
  // Not white space: zero-width space, next line's neighbour U+0084, and an invalid byte.
  EXPECT_EQ(UnicodeFields("a\u200Bb\u0084c\xff"),
            (std::vector<std::string_view>{"a\u200Bb\u0084c\xff"}));
  EXPECT_TRUE(UnicodeFields("").empty());
  EXPECT_TRUE(UnicodeFields(" \u3000 ").empty());
}

}  // namespace
}  // namespace hostagent::handler
