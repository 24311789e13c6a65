// The forms of the ids in an Identity.
#include <cstddef>
#include <string_view>

#include "pkg/protocol/records.h"

namespace hostagent::protocol {
namespace {

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

bool IsMachineID(std::string_view s) {
  if (s.size() != 32) return false;
  bool nonZero = false;
  for (char c : s) {
    if (!IsLowerHex(c)) return false;
    nonZero = nonZero || c != '0';
  }
  // All zeros is the null id that no machine carries.
  return nonZero;
}

bool IsBootID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsLowerHex(s[i])) return false;
  }
  return true;
}

}  // namespace hostagent::protocol
