/*
 * Writes a span as its largest unit and the next one down if that is not zero; the rest is
 * dropped, not rounded: 93784 gives "1d2h", 3605 gives "1h".
 */
#include "tools/hostctl/show/age.h"

namespace hostagent::hostctl {

std::string FormatAge(int64_t seconds) {
  struct Unit {
    int64_t seconds;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  constexpr size_t kCount = sizeof kUnits / sizeof kUnits[0];
  if (seconds <= 0) return "0s";
  // The search stops at seconds at the latest, as `seconds` is at least 1 here.
  size_t i = 0;
  while (seconds < kUnits[i].seconds) i++;
  std::string out = std::to_string(seconds / kUnits[i].seconds) + kUnits[i].suffix;
  if (i + 1 < kCount) {
    const int64_t next = seconds % kUnits[i].seconds / kUnits[i + 1].seconds;
    if (next > 0) out += std::to_string(next) + kUnits[i + 1].suffix;
  }
  return out;
}

}  // namespace hostagent::hostctl
