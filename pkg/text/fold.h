// Letter case folding for matching member names and method-like keys. Two variants: the ASCII
// fold, and the wider fold of record field names, which also lets the two non-ASCII characters
// whose simple case folding is an ASCII letter stand for that letter.
#pragma once

#include <string_view>

namespace hostagent::text {

// `c` with 'A'-'Z' mapped to 'a'-'z'; every other byte, 0x80 and up included, unchanged.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal once both are mapped through LowerASCII: same length, byte for
// byte. Bytes from 0x80 up must match exactly, so "\xC5\xBF" (U+017F) never equals "s".
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether `key` equals the field name `name`, which must be lower-case ASCII, under simple case
// folding: an ASCII letter of `key` folds to lower case, and in addition U+017F (long s, UTF-8
// C5 BF) matches 's' and U+212A (Kelvin sign, UTF-8 E2 84 AA) matches 'k'. Any other byte from
// 0x80 up never matches. Not symmetric: upper-case letters in `name` match nothing.
bool EqualFoldName(std::string_view key, std::string_view name);

}  // namespace hostagent::text
