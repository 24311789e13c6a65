/*
 * Reads decimal text digit by digit and writes the result only after the whole text has passed, so
 * a refused value leaves the caller's variable as it was.
 */
#include "tools/hostctl/query/words.h"

#include <limits>

namespace hostagent::hostctl {

bool ParsePID(std::string_view text, int32_t* pid) {
  // Ten digits cannot overflow 64 bits; the range check then refuses 2147483648.
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > std::numeric_limits<int32_t>::max()) return false;
  *pid = static_cast<int32_t>(v);
  return true;
}

bool ParsePort(std::string_view text, uint32_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

}  // namespace hostagent::hostctl
