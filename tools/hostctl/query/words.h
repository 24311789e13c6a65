// The small values an operator types, read the same way by the command line and the web
// console's queries: process ids, ports, and words of a fixed list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hostagent::hostctl {

// A process id from 1 to 2147483647, and a port from 1 to 65535, in decimal digits alone.
bool ParsePID(std::string_view text, int32_t* pid);
bool ParsePort(std::string_view text, uint32_t* port);

// `word` as it stands in `words`, matched in any letter case; empty when it is none of them.
template <size_t N>
std::string OneOf(std::string_view word, const std::string_view (&words)[N]) {
  for (std::string_view w : words) {
    if (w.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < w.size() && same; i++) {
      const char a = w[i];
      char b = word[i];
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
      same = (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
    }
    if (same) return std::string(w);
  }
  return {};
}

template <size_t N>
std::string JoinWords(const std::string_view (&words)[N]) {
  std::string out;
  for (std::string_view w : words) out += (out.empty() ? "" : ", ") + std::string(w);
  return out;
}

}  // namespace hostagent::hostctl
