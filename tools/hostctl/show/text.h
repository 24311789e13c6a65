// Text helpers for terminal output: control characters made harmless, widths, local times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/text/terminal.h"
#include "pkg/timeutil/local_time.h"

namespace hostagent::hostctl {

// IsUnsafeOnTerminal and Sanitize, which every text an agent sends passes before it is shown,
// are pkg/text's (the hub's log lines use them too); FormatLocalSeconds is pkg/timeutil's.
using text::IsUnsafeOnTerminal;
using text::Sanitize;
using timeutil::FormatLocalSeconds;

// The columns a terminal gives `cp`: 2 for wide East Asian characters and emoji, 0 for
// combining marks and other zero-width characters, 1 for the rest. From a table of Unicode
// ranges kept here, so that no locale is needed.
size_t CodePointWidth(char32_t cp);

// The columns `s` takes on a terminal: the sum of CodePointWidth over its characters, a byte
// that is not valid UTF-8 counting as one.
size_t DisplayWidth(std::string_view s);

// The longest prefix of `s` that fits in `width` columns, never cutting a character in two and
// keeping the zero-width marks that follow the last character taken.
std::string TruncateToWidth(std::string_view s, size_t width);

// `s` when it fits in `width` columns; otherwise its start and its end with an ellipsis ("…")
// between them, `width` columns at most (the end gets the larger half, so that a port or a file
// name stays in view).
std::string ElideMiddle(std::string_view s, size_t width);

// `s` folded into lines of at most `width` columns (0: one line, unfolded), never losing a
// character: the first line starts after `indent` blanks, the others after `restIndent`
// (both shrunk to leave at least half the width). Lines break at a blank where one fits, and
// inside a word where none does.
std::vector<std::string> FoldToWidth(std::string_view s, size_t width, size_t indent,
                                     size_t restIndent);

// The width tables are laid out for: `columnsEnv` (the COLUMNS variable; null when unset) when
// it is a positive number of at most 100000, otherwise `terminal` (the width of the terminal on
// standard output; 0 when it is not one, for no limit).
size_t TableWidth(const char* columnsEnv, size_t terminal);

// FormatLocalSeconds for a time in milliseconds since the Unix epoch; "-" for 0 or less (unknown).
std::string FormatLocalMillis(int64_t millis);

// The width of FormatShortLocalMillis's text.
inline constexpr size_t kShortTimeWidth = 5;

// A start time in at most kShortTimeWidth columns, against the local time `nowSeconds`: "HH:MM"
// on the same day, "MmmDD" (e.g. "Nov14") in the same year, the year otherwise; "-" for 0 or
// less (unknown).
std::string FormatShortLocalMillis(int64_t millis, int64_t nowSeconds);

}  // namespace hostagent::hostctl
