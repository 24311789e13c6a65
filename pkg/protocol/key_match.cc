/*
 * Two full passes let a later exact match beat an earlier folded one; within a pass the first hit
 * wins.
 */
#include "pkg/protocol/key_match.h"

#include "pkg/text/fold.h"

namespace hostagent::protocol {

int MatchField(std::string_view key, std::initializer_list<std::string_view> names) {
  int index = 0;
  for (std::string_view name : names) {
    if (key == name) return index;
    ++index;
  }
  index = 0;
  for (std::string_view name : names) {
    if (text::EqualFoldName(key, name)) return index;
    ++index;
  }
  return -1;
}

}  // namespace hostagent::protocol
