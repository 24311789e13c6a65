#include "pkg/timeutil/local_time.h"

#include <ctime>

namespace hostagent::timeutil {

std::string FormatLocalSeconds(int64_t seconds) {
  // Before 1970 or after the year 9999 the time is not plausible, or does not fit the layout.
  if (seconds < 0 || seconds > 253402300799LL) return "-";
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  if (n == 0) return "-";
  return std::string(buf, n);
}

}  // namespace hostagent::timeutil
