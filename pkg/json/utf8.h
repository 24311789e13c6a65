// UTF-8 helpers shared by the writer and the reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hostagent::json {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not
// begin one (stray continuation byte, overlong form, UTF-16 surrogate, code point above
// U+10FFFF, or a sequence cut short).
size_t ValidSequenceLength(std::string_view s, size_t i);

// The code point of the valid `len`-byte sequence at s[i] (len as ValidSequenceLength gave it).
char32_t DecodeValidSequence(std::string_view s, size_t i, size_t len);

// Whether `cp` is a bidirectional formatting character (U+061C, U+200E, U+200F, the embeddings
// and overrides U+202A-U+202E, the isolates U+2066-U+2069): shown to a reader, it reorders the
// text around it.
bool IsBidiControl(char32_t cp);

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendUTF8(std::string& out, char32_t cp);

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

}  // namespace hostagent::json
