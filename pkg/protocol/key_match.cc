#include "pkg/protocol/key_match.h"

namespace hostagent::protocol {

namespace {

constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A

}  // namespace

bool FoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      if (static_cast<char>(c - 'A' + 'a') != want) return false;
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      if (c != want) return false;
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

int MatchField(std::string_view key, std::initializer_list<std::string_view> names) {
  int index = 0;
  for (std::string_view name : names) {
    if (key == name) return index;
    ++index;
  }
  index = 0;
  for (std::string_view name : names) {
    if (FoldEquals(key, name)) return index;
    ++index;
  }
  return -1;
}

}  // namespace hostagent::protocol
