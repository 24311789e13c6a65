/*
 * Cuts an address string at the colon between host and port, and reads a port as a number.
 * SplitHostPortParts does the cutting and names a fault, which SplitHostPort turns into an error
 * text quoting the address. ParsePort is a separate step, since the split leaves the port
 * unchecked.
 */
#include "utils/ip/host_port.h"

#include <utility>

namespace hostagent::ip {
namespace {

const char* FaultText(SplitFault fault) {
  switch (fault) {
    case SplitFault::kMissingPort:
      return "missing port in address";
    case SplitFault::kMissingBracket:
      return "missing ']' in address";
    case SplitFault::kTooManyColons:
      return "too many colons in address";
    case SplitFault::kUnexpectedBracket:
      return "unexpected bracket in address";
    case SplitFault::kNone:
      break;
  }
  return "";
}

}  // namespace

SplitResult SplitHostPortParts(std::string_view addr) {
  SplitResult r;
  r.bracketed = !addr.empty() && addr[0] == '[';
  const size_t lastColon = addr.rfind(':');
  if (lastColon == std::string_view::npos) {
    r.fault = SplitFault::kMissingPort;
    return r;
  }
  std::string_view host;
  std::string_view port;
  if (r.bracketed) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      r.fault = SplitFault::kMissingBracket;
      return r;
    }
    // "[::1]" passes the first colon check on its inner colons and is caught here. The size test
    // must come first, or addr[close + 1] would read past the end.
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      r.fault = SplitFault::kMissingPort;
      return r;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    host = addr.substr(0, lastColon);
    port = addr.substr(lastColon + 1);
  }
  r.parts.host = std::string(host);
  r.parts.port = std::string(port);
  // An unbracketed port starts after the last colon, so only its host can hold another: "::1"
  // splits into ":" and "1" and is refused. A bracketed host may contain colons.
  if ((r.bracketed ? port : host).find(':') != std::string_view::npos) {
    r.fault = SplitFault::kTooManyColons;
  } else if (host.find_first_of("[]") != std::string_view::npos ||
             port.find_first_of("[]") != std::string_view::npos) {
    r.fault = SplitFault::kUnexpectedBracket;
  }
  return r;
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  Result<HostPort> r;
  SplitResult split = SplitHostPortParts(addr);
  if (split.fault != SplitFault::kNone) {
    r.err = Error("address " + std::string(addr) + ": " + FaultText(split.fault));
    return r;
  }
  r.value = std::move(split.parts);
  return r;
}

bool ParsePort(std::string_view port, uint16_t* value) {
  if (port.empty()) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so v never exceeds 655359 and cannot wrap, however long the text.
    if (v > 65535) return false;
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

}  // namespace hostagent::ip
