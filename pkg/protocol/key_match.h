// Matching of JSON member keys to record fields.
#pragma once

#include <initializer_list>
#include <string_view>

namespace hostagent::protocol {

// Index of the field that `key` selects among the lower-case ASCII `names`: an exact match wins
// over one under text::EqualFoldName; -1 for none.
int MatchField(std::string_view key, std::initializer_list<std::string_view> names);

}  // namespace hostagent::protocol
