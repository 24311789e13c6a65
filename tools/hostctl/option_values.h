// The values the command line takes: durations, sizes and counts (process ids, ports and words
// of a list are query/words.h's, shared with the web console); and the word a mistyped one was
// likely meant to be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/query/words.h"

namespace hostagent::hostctl {

// A positive duration such as 30s, 1.5s, 500ms, 2m or 1h30m; a bare number counts as seconds.
Result<timeutil::Duration> ParseDuration(std::string_view text);

// A positive size in bytes: a bare number, or one followed by K, M or G (1024, 1024² and 1024³
// bytes; KiB, MiB and GiB are the same, and the letter may be lower case).
Result<uint64_t> ParseSize(std::string_view text);

// A positive whole number no larger than `max`.
Result<uint64_t> ParseCount(std::string_view text, uint64_t max);

// The number of single-character insertions, deletions and substitutions from `a` to `b`.
size_t EditDistance(std::string_view a, std::string_view b);
// " (did you mean WORD?)" for the word of `known` closest to a mistyped `word`, when one is
// close enough to be meant; empty otherwise.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& known);

// A size as the usage text shows it: "1MiB", "512MiB", "64KiB", or bytes when it is no whole
// number of KiB.
std::string FormatSize(uint64_t bytes);

}  // namespace hostagent::hostctl
