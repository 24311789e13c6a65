// The call stack of the calling thread as text, for diagnostics.
#pragma once

#include <string>

namespace hostagent::rpc {

// One frame per line (no trailing line break), innermost first (function names need the binary
// linked with -rdynamic).
std::string CurrentStackTrace();

}  // namespace hostagent::rpc
