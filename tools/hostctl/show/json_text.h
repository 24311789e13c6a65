// JSON from an agent made fit for a terminal and for one line, its value unchanged.
#pragma once

#include <string>
#include <string_view>

namespace hostagent::hostctl {

// `json`, a valid JSON text, on one line: the white space between its tokens removed, and in
// its strings every character that Sanitize would replace (IsUnsafeOnTerminal) written as a \u
// escape and every byte that is not valid UTF-8 as
// \ufffd, the character a reader takes it for. Escapes already in the text stay as they are.
std::string SanitizeJSON(std::string_view json);

}  // namespace hostagent::hostctl
