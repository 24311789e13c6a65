/*
 * Runs a table of texts through PercentDecode, checking both the returned verdict and the output,
 * which on failure is the part decoded before the bad escape.
 */
#include "pkg/text/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace hostagent::text {
namespace {

using namespace std::string_view_literals;

// An escape needs two hexadecimal digits inside the text; the output stops at the first one
// that has not, holding what came before it.
TEST(PercentDecode, EscapesPlusSignsAndWhereItStops) {
  // Decoding is a single pass: "%2525" gives "%25", not "%". PlusSign::kBlank affects only a
  // literal plus, so "a+b%2Bc" becomes "a b+c".
  struct Case {
    std::string_view in;
    PlusSign plus;
    bool ok;
    std::string_view want;
  } cases[] = {
      {"", PlusSign::kAsIs, true, ""},
      {"plain", PlusSign::kAsIs, true, "plain"},
      {"%41%6a%6A", PlusSign::kAsIs, true, "Ajj"},
      {"p%40ss%3Aw", PlusSign::kAsIs, true, "p@ss:w"},
      {"%ff%80x", PlusSign::kAsIs, true, "\xFF\x80x"},
      {"a%00b", PlusSign::kAsIs, true, "a\0b"sv},
      {"%2525", PlusSign::kAsIs, true, "%25"},
      {"a+b%2Bc", PlusSign::kAsIs, true, "a+b+c"},
      {"a+b%2Bc", PlusSign::kBlank, true, "a b+c"},
      {"++", PlusSign::kBlank, true, "  "},
      {"%41", PlusSign::kAsIs, true, "A"},
      {"ab%", PlusSign::kAsIs, false, "ab"},
      {"ab%4", PlusSign::kAsIs, false, "ab"},
      {"a+%zz%41", PlusSign::kBlank, false, "a "},
      {"%4g", PlusSign::kAsIs, false, ""},
      {"%g4", PlusSign::kAsIs, false, ""},
      {"%+41", PlusSign::kBlank, false, ""},
      {"x% 1", PlusSign::kAsIs, false, "x"},
  };
  for (const Case& tc : cases) {
    // Starts non-empty to show that the output is replaced, not appended to, even when decoding
    // fails at the first byte.
    std::string out = "left over";
    EXPECT_EQ(PercentDecode(tc.in, &out, tc.plus), tc.ok) << tc.in;
    EXPECT_EQ(out, tc.want) << tc.in;
  }
}

}  // namespace
}  // namespace hostagent::text
