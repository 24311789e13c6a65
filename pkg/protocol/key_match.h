// Matching of JSON member keys to record fields.
#pragma once

#include <initializer_list>
#include <string_view>

namespace hostagent::protocol {

// True when `key` equals the field name `name` under simple case folding: ASCII letters fold
// to lower case, U+017F (long s) folds onto 's' and U+212A (Kelvin sign) onto 'k'. `name` is
// lower-case ASCII.
bool FoldEquals(std::string_view key, std::string_view name);

// Index of the field that `key` selects: an exact match wins over a folded one; -1 for none.
int MatchField(std::string_view key, std::initializer_list<std::string_view> names);

}  // namespace hostagent::protocol
