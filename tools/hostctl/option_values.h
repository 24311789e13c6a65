// The values the command line takes: durations, sizes, counts, process ids and ports; and the
// word a mistyped one was likely meant to be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timeutil/duration.h"

namespace hostagent::hostctl {

// A positive duration such as 30s, 1.5s, 500ms, 2m or 1h30m; a bare number counts as seconds.
Result<timeutil::Duration> ParseDuration(std::string_view text);

// A positive size in bytes: a bare number, or one followed by K, M or G (1024, 1024² and 1024³
// bytes; KiB, MiB and GiB are the same, and the letter may be lower case).
Result<uint64_t> ParseSize(std::string_view text);

// A positive whole number no larger than `max`.
Result<uint64_t> ParseCount(std::string_view text, uint64_t max);

// A process id from 1 to 2147483647, and a port from 1 to 65535, in decimal digits alone.
bool ParsePID(std::string_view text, int32_t* pid);
bool ParsePort(std::string_view text, uint32_t* port);

// The number of single-character insertions, deletions and substitutions from `a` to `b`.
size_t EditDistance(std::string_view a, std::string_view b);
// " (did you mean WORD?)" for the word of `known` closest to a mistyped `word`, when one is
// close enough to be meant; empty otherwise.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& known);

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

// A size as the usage text shows it: "1MiB", "512MiB", "64KiB", or bytes when it is no whole
// number of KiB.
std::string FormatSize(uint64_t bytes);

}  // namespace hostagent::hostctl
