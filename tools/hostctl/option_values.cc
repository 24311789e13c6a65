/*
 * Turns option text into durations, sizes and counts, and formats sizes back, keeping no state
 * between calls. Each parser must use up the whole text and refuses zero, so a Result without an
 * error holds a positive value; otherwise its err quotes the text. DidYouMean ranks candidates by
 * EditDistance and returns a fragment ready to append to an error message.
 */
#include "tools/hostctl/option_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace hostagent::hostctl {

// Adds up number-and-unit pairs from left to right: 1h30m gives 3600e9 + 30 * 60e9 = 5400e9
// nanoseconds. Units may come in any order or repeat.
Result<timeutil::Duration> ParseDuration(std::string_view text) {
  Result<timeutil::Duration> out;
  auto bad = [&](std::string why) {
    out.value = timeutil::Duration::zero();
    out.err = Error("invalid duration \"" + std::string(text) + "\": " + why);
    return out;
  };
  if (text.empty()) return bad("empty");
  double total = 0;  // nanoseconds
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    bool digit = false;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) {
      digit = digit || text[i] != '.';
      i++;
    }
    if (!digit) return bad("expected a number");
    double number = 0;
    // The scan above lets through only digits and dots, so no sign or exponent gets here;
    // from_chars stops at a second dot, and 1.2.3 fails the end check.
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, number);
    if (ec != std::errc() || end != text.data() + i) return bad("bad number");
    size_t unitStart = i;
    while (i < text.size() && !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) i++;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    double scale = 0;
    if (unit.empty()) {
      // Only a number that is the whole text may lack a unit: 90 passes, 1h30 does not.
      if (start != 0 || i != text.size()) return bad("missing unit");
      scale = 1e9;  // a bare number: seconds
    } else if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return bad("unknown unit \"" + std::string(unit) + "\"");
    }
    total += number * scale;
    // The bound is just under the int64_t maximum, about 9.22e18, so llround below cannot
    // overflow.
    if (!std::isfinite(total) || total > 9.2e18) return bad("too long");
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  // Tested after rounding, so 0.4ns is refused like 0s.
  if (ns <= 0) return bad("must be greater than zero");
  out.value = timeutil::Duration(ns);
  return out;
}

Result<uint64_t> ParseSize(std::string_view text) {
  Result<uint64_t> out;
  auto bad = [&](const std::string& why) {
    out.err = Error("invalid size \"" + std::string(text) + "\": " + why);
    return out;
  };
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  if (digits == 0) return bad("expected a number of bytes, or one with K, M or G after it");
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, number);
  if (ec != std::errc() || end != text.data() + digits) return bad("too large");
  std::string unit(text.substr(digits));
  for (char& c : unit) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  int shift = 0;
  if (unit.empty()) {
    shift = 0;
  } else if (unit == "k" || unit == "kib") {
    shift = 10;
  } else if (unit == "m" || unit == "mib") {
    shift = 20;
  } else if (unit == "g" || unit == "gib") {
    shift = 30;
  } else {
    return bad("unknown unit \"" + std::string(text.substr(digits)) + "\"");
  }
  if (number == 0) return bad("must be greater than zero");
  // Compared before shifting, which would silently drop high bits: with G the largest number is
  // 2^34 - 1.
  if (number > (std::numeric_limits<uint64_t>::max() >> shift)) return bad("too large");
  out.value = number << shift;
  return out;
}

Result<uint64_t> ParseCount(std::string_view text, uint64_t max) {
  Result<uint64_t> out;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The empty test must come before text[0]; the end test refuses trailing characters, as in 12x.
  if (text.empty() || text[0] == '+' || ec != std::errc() || end != text.data() + text.size() ||
      n == 0 || n > max) {
    out.err = Error("expected a whole number from 1 to " + std::to_string(max) + ", not \"" +
                    std::string(text) + "\"");
    return out;
  }
  out.value = n;
  return out;
}

// Keeps a single row of the edit table: before pass i, row[j] is the distance from the first i - 1
// characters of `a` to the first j of `b`. `diagonal` saves the old row[j - 1], already
// overwritten when it is needed.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string DidYouMean(std::string_view word, const std::vector<std::string>& known) {
  // Close enough to be a slip of the fingers: two edits at most (two letters swapped are two),
  // and no more than half the word.
  size_t best = std::min<size_t>(2, std::max<size_t>(1, word.size() / 2)) + 1;
  std::string pick;
  for (const std::string& k : known) {
    const size_t d = EditDistance(word, k);
    // `best` starts one above the allowed distance, so the limit itself still passes, and the
    // first of equally close words wins. Four letters allow 2 edits, three allow 1.
    if (d < best) {
      best = d;
      pick = k;
    }
  }
  return pick.empty() ? "" : " (did you mean " + pick + "?)";
}

std::string FormatSize(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"GiB", "MiB", "KiB"};
  for (int i = 0; i < 3; i++) {
    const int shift = 30 - 10 * i;
    const uint64_t unit = uint64_t{1} << shift;
    // Takes the largest unit that divides evenly, so nothing is rounded: 1536 MiB prints as
    // 1536MiB, not in GiB.
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes >> shift) + kUnits[i];
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace hostagent::hostctl
