/*
 * Trims and splits ASCII text without copying its characters: the returned views point into the
 * caller's text, which must outlive them.
 */
#include "pkg/text/ascii.h"

namespace hostagent::text {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  ForEachField(s, [&out](std::string_view field) { out.push_back(field); });
  return out;
}

}  // namespace hostagent::text
