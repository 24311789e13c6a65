/*
 * Answers questions about an already parsed Value: its exact integer and its members by key. A
 * number is stored only as a span, so callers must pass the same text the value was parsed from;
 * the integer readers cut the token out of it and convert it on each call.
 */
#include "pkg/json/value.h"

#include <charconv>

namespace hostagent::json {

namespace {

// The raw text of `v` in `source`, or an empty view when the span does not fit the source.
std::string_view RawOf(const Value& v, std::string_view source) {
  // Checking the order first keeps the subtraction below from wrapping around.
  if (v.begin > v.end || v.end > source.size()) return {};
  return source.substr(v.begin, v.end - v.begin);
}

template <class Int>
bool ParseIntegerLiteral(const Value& v, std::string_view source, Int* out) {
  if (v.type != Type::kNumber || !v.IsIntegerLiteral(source)) return false;
  const std::string_view raw = RawOf(v, source);
  if (raw.empty()) return false;
  Int parsed{};
  const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), parsed);
  // The whole token must convert and fit. For uint64_t, "-1" fails because from_chars takes no
  // minus sign for unsigned types, and 18446744073709551616 fails as out of range; `*out` is then
  // left untouched.
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return false;
  *out = parsed;
  return true;
}

}  // namespace

bool Value::IsIntegerLiteral(std::string_view source) const {
  if (type != Type::kNumber) return false;
  const std::string_view raw = RawOf(*this, source);
  // Judged by spelling, not by value: 1e2 and 1.0 are not integer literals.
  return !raw.empty() && raw.find_first_of(".eE") == std::string_view::npos;
}

bool Value::AsInt64(std::string_view source, int64_t* out) const {
  return ParseIntegerLiteral(*this, source, out);
}

bool Value::AsUint64(std::string_view source, uint64_t* out) const {
  return ParseIntegerLiteral(*this, source, out);
}

const Value* Value::Find(std::string_view key) const {
  // Searching backwards makes the last duplicate win: {"a":1,"a":2} yields 2. A value that is not
  // an object has no members and yields null.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return it->value.get();
  }
  return nullptr;
}

}  // namespace hostagent::json
