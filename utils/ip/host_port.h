// Splitting a network address "host:port" into its host and port. The one split serves the
// agent's dial, which keeps its error texts, and the console's listen address, which adds rules
// of its own on top.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::ip {

struct HostPort {
  std::string host;  // without brackets; empty for ":port"
  std::string port;  // as written, not checked to be a number
};

// Why an address does not split.
enum class SplitFault {
  kNone,
  kMissingPort,        // no ':' at all, or no ':' right after the ']' of a bracketed host
  kMissingBracket,     // a '[' that begins the address without a ']' after it
  kTooManyColons,      // a ':' in an unbracketed host, or in the port after "]:"
  kUnexpectedBracket,  // a '[' or ']' in the host or in the port
};

struct SplitResult {
  HostPort parts;          // filled unless the fault is kMissingPort or kMissingBracket
  bool bracketed = false;  // the address begins with '['
  SplitFault fault = SplitFault::kNone;
};

// Splits "host:port", "[host]:port" or ":port". An unbracketed host ends at the last ':'; a
// bracketed one at the first ']', which a ':' must follow. The faults are checked in the order
// listed above, so an address with several reports the first; "[x" without ']' or ':' counts as
// kMissingPort.
SplitResult SplitHostPortParts(std::string_view addr);

// The parts of a faultless address; otherwise empty parts and the error
// "address ADDR: missing port in address" (or "missing ']' in address", "too many colons in
// address", "unexpected bracket in address").
Result<HostPort> SplitHostPort(std::string_view addr);

// Whether `port` is decimal digits alone naming 0 to 65535, leading zeros allowed; the number
// goes to *value. Empty text, signs, blanks, service names and other bases are refused.
bool ParsePort(std::string_view port, uint16_t* value);

}  // namespace hostagent::ip
