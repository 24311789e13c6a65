#include "procinfo/table_view.h"

#include <array>

#include "pkg/text/ascii.h"
#include "procinfo/net_table.h"

namespace hostagent::procinfo {

std::string_view TcpStateName(uint8_t state) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char code[2] = {kHex[state >> 4], kHex[state & 0xF]};
  return TcpStateWord(std::string_view(code, 2));
}

bool UnixTableType(uint8_t type, uint32_t& out) {
  // "%04X" of a byte: two leading zeros, then its two hexadecimal digits.
  const unsigned hi = type >> 4;
  const unsigned lo = type & 0xF;
  if (hi > 9 || lo > 9) return false;
  out = hi * 10 + lo;
  return true;
}

std::string UnixTablePath(bool hasName, std::string_view name) {
  if (!hasName) return {};
  std::string shown;
  size_t i = 0;
  size_t len = name.size();
  if (!name.empty() && name[0] != '\0') {
    --len;  // the terminating NUL of a file name
  } else {
    shown += '@';
    i = 1;
  }
  for (; i < len; ++i) {
    const char c = name[i];
    if (c == '\n') break;  // the rest of the name goes to lines of its own
    shown += c == '\0' ? '@' : c;
  }
  std::array<std::string_view, 1> fields;
  if (text::SplitFields(shown, fields) != 1) return {};
  return std::string(fields[0]);
}

}  // namespace hostagent::procinfo
