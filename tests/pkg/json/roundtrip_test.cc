// Text written by the writer must read back through the reader as the same text, with each
// byte that was not valid UTF-8 replaced by U+FFFD, and the written form must never carry the
// characters that are always escaped.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/text/utf8.h"

namespace hostagent::json {
namespace {

TEST(RoundTripTest, WrittenTextReadsBack) {
  std::mt19937 rng(7);
  const char32_t specials[] = {0x2028, 0x2029, 0x7F, 0xFFFD, 0xFEFF, 0x10FFFF, 0xD7FF, 0xE000};
  const unsigned char badBytes[] = {0xFF, 0xFE, 0xC0, 0xC1, 0xF5, 0x80, 0xBF};
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    std::string want;
    const int pieces = static_cast<int>(rng() % 40);
    for (int p = 0; p < pieces; ++p) {
      switch (rng() % 5) {
        case 0:
        case 1: {
          const auto c = static_cast<char>(rng() % 0x80);
          input.push_back(c);
          want.push_back(c);
          break;
        }
        case 2: {
          char32_t cp = 0x80 + rng() % (0x110000 - 0x80);
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE9;
          text::AppendUTF8(input, cp);
          text::AppendUTF8(want, cp);
          break;
        }
        case 3: {
          const char32_t cp = specials[rng() % std::size(specials)];
          text::AppendUTF8(input, cp);
          text::AppendUTF8(want, cp);
          break;
        }
        default:
          input.push_back(static_cast<char>(badBytes[rng() % std::size(badBytes)]));
          want += "\xEF\xBF\xBD";
      }
    }
    std::string quoted;
    AppendQuoted(quoted, input);
    ASSERT_EQ(quoted.find_first_of(std::string("<>&\x00\x01\n\x1f", 8)), std::string::npos)
        << quoted;
    ASSERT_EQ(quoted.find("\xE2\x80\xA8"), std::string::npos);
    ASSERT_EQ(quoted.find("\xE2\x80\xA9"), std::string::npos);

    auto doc = Document::Parse(quoted);
    ASSERT_TRUE(doc.ok()) << doc.err.message();
    ASSERT_EQ(doc.value->root().str, want);
  }
}

}  // namespace
}  // namespace hostagent::json
