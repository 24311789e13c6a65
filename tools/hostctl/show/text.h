// Text helpers for terminal output: control characters made harmless, widths, local times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostagent::hostctl {

// `s` with every control character (C0, DEL, C1), every bidirectional formatting character and
// every byte that is not valid UTF-8 replaced by '?', so that text from the agent cannot move
// the cursor, change the terminal or reorder what is shown.
std::string Sanitize(std::string_view s);

// Number of characters (UTF-8 code points) in `s`; each counts as one column.
size_t DisplayWidth(std::string_view s);

// The longest prefix of `s` that fits in `width` columns, never cutting a character in two.
std::string TruncateToWidth(std::string_view s, size_t width);

// `s` folded into lines of at most `width` columns (0: one line, unfolded), never losing a
// character: the first line starts after `indent` blanks, the others after `restIndent`
// (both shrunk to leave at least half the width). Lines break at a blank where one fits, and
// inside a word where none does.
std::vector<std::string> FoldToWidth(std::string_view s, size_t width, size_t indent,
                                     size_t restIndent);

// Local time "YYYY-MM-DD HH:MM:SS" of a time in seconds since the Unix epoch; "-" when the
// time cannot be shown.
std::string FormatLocalSeconds(int64_t seconds);

// The same for a time in milliseconds since the Unix epoch; "-" for 0 or less (unknown).
std::string FormatLocalMillis(int64_t millis);

}  // namespace hostagent::hostctl
