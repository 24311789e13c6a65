/*
 * Compares strings without regard to ASCII letter case. EqualFoldName also accepts the long s and
 * the Kelvin sign in the key for s and k; it folds only the key, so the name must be lower case.
 */
#include "pkg/text/fold.h"

namespace hostagent::text {

namespace {

constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool EqualFoldName(std::string_view key, std::string_view name) {
  // Moves apart from the position in name, since one letter may take up to three key bytes.
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (LowerASCII(c) != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, kLongS.size()) == kLongS) {
      i += kLongS.size();
    } else if (want == 'k' && key.substr(i, kKelvin.size()) == kKelvin) {
      i += kKelvin.size();
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace hostagent::text
