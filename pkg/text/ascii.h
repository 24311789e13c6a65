// Byte classes and field splitting for ASCII texts: header lines, the tables of the process file
// system and JSON escapes. Every helper looks at single bytes; a byte from 0x80 up is never
// white space and never a digit.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace hostagent::text {

// True for the six ASCII white space bytes: blank, tab, newline, vertical tab, form feed and
// carriage return. NUL, DEL and every byte from 0x80 up (the lone 0x85 and 0xA0 included) are
// not white space.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of the hexadecimal digit `c`: 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F'; -1 for
// every other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` without its leading and trailing IsSpace bytes; a view into `s`.
std::string_view TrimSpace(std::string_view s);

// Calls fn(field) for each piece of `s` between runs of IsSpace bytes, in order; leading and
// trailing white space gives no empty piece. Returns the number of pieces.
template <class Fn>
size_t ForEachField(std::string_view s, Fn&& fn) {
  size_t count = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && IsSpace(s[i])) ++i;
    if (i == n) break;
    const size_t start = i;
    while (i < n && !IsSpace(s[i])) ++i;
    fn(s.substr(start, i - start));
    ++count;
  }
  return count;
}

// The pieces of `s` between runs of IsSpace bytes, as views into `s`.
std::vector<std::string_view> Fields(std::string_view s);

// The same without allocating: keeps the first N pieces in `out` (the rest of `out` is left as
// it was) and returns the number of pieces in all, which may exceed N.
template <size_t N>
size_t SplitFields(std::string_view s, std::array<std::string_view, N>& out) {
  size_t index = 0;
  return ForEachField(s, [&](std::string_view field) {
    if (index < N) out[index] = field;
    ++index;
  });
}

}  // namespace hostagent::text
