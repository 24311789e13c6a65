// Unicode text helpers for matching process names and splitting command lines. Texts are UTF-8;
// a byte that does not begin a valid UTF-8 sequence counts as the replacement character U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostagent::handler {

// s with every character mapped to its simple lower-case form (one character to one, e.g.
// A to a, Σ to σ, İ to i). Invalid bytes come out as U+FFFD.
std::string LowerUnicode(std::string_view s);

// True for the white space characters: tab, newline, vertical tab, form feed, carriage return,
// blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(uint32_t c);

// The pieces of s between runs of white space; leading and trailing white space is dropped.
// The pieces are views into s, with their bytes unchanged.
std::vector<std::string_view> UnicodeFields(std::string_view s);

namespace unicode_detail {
struct LowerPair {
  uint32_t from;
  uint32_t to;
};
// Sorted by `from`; generated from the Unicode character database.
extern const LowerPair kLowerPairs[];
extern const size_t kLowerPairCount;
}  // namespace unicode_detail

}  // namespace hostagent::handler
