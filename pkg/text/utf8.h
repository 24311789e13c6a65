// UTF-8 decoding and encoding, and the bidirectional formatting characters. Used by the JSON
// writer and reader, the process-name matching and the console's terminal output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hostagent::text {

// The replacement character U+FFFD, and its UTF-8 form.
inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts at s[i] (i < s.size()), or 0 when the byte
// there does not begin one (stray continuation byte, overlong form, UTF-16 surrogate, code point
// above U+10FFFF, or a sequence cut short by the end of s). Never reads past the end of s.
size_t ValidSequenceLength(std::string_view s, size_t i);

// The code point of the valid `len`-byte sequence at s[i] (len as ValidSequenceLength gave it,
// never 0).
char32_t DecodeValidSequence(std::string_view s, size_t i, size_t len);

// The character at s[pos] (pos < s.size()) and, in *len, its length in bytes. A byte that does
// not begin a valid sequence reads as U+FFFD with length 1, so the next read starts at the byte
// after it.
char32_t DecodeUtf8(std::string_view s, size_t pos, size_t* len);

// Whether `cp` is a bidirectional formatting character (U+061C, U+200E, U+200F, the embeddings
// and overrides U+202A-U+202E, the isolates U+2066-U+2069): shown to a reader, it reorders the
// text around it. Its neighbours (U+2029, U+202F, U+2065, U+206A) are not.
bool IsBidiControl(char32_t cp);

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace hostagent::text
