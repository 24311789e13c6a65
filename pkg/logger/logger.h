// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" in local time on standard error.
// Every line leaves in a single write, so lines of different threads never interleave.
// Usable from the first moment of the process; nothing to set up.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::logger {

// Writes one ordinary line.
void Print(std::string_view message);

// Writes one error-level line: the time stamp, "ERROR ", then the message.
void Error(std::string_view message);
// Error-level line with an error's text appended to the message.
void Error(std::string_view message, const hostagent::Error& err);

// The line as it would be written at the current time, with the trailing newline.
std::string FormatLine(std::string_view message);

// Tests: route every line (with its newline) to `sink` instead of standard error.
// An empty function restores standard error.
using Sink = std::function<void(std::string_view line)>;
void SetSinkForTest(Sink sink);

}  // namespace hostagent::logger
