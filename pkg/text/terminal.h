// Text made harmless on a terminal: the characters a terminal would act on or hide, and a copy
// of a text with each of them replaced. Used by the console's output and the hub's log lines.
#pragma once

#include <string>
#include <string_view>

namespace hostagent::text {

// Whether a terminal would act on `cp` or hide it instead of showing it: a control character
// (C0, DEL, C1), a bidirectional formatting character, a zero-width space or joiner
// (U+200B-U+200D), the line and paragraph separators (U+2028, U+2029) or the byte order mark
// (U+FEFF). Every text an agent sends passes this one test before it is shown: Sanitize replaces
// such characters, the console's JSON lines escape them.
bool IsUnsafeOnTerminal(char32_t cp);

// `s` with every character IsUnsafeOnTerminal names and every byte that is not valid UTF-8
// replaced by '?', so that text from the agent cannot move the cursor, change the terminal,
// reorder what is shown or hide a character in it.
std::string Sanitize(std::string_view s);

}  // namespace hostagent::text
