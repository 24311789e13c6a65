/*
 * Compares the Host and Origin headers of a request with the names this hub goes by. HostName
 * strips port and brackets, and AllowsHost looks the rest up among the local address, "localhost"
 * and the configured names. AllowsOrigin, given a Host header, shows only that the two headers
 * agree, so that Host needs its own AllowsHost call.
 */
#include "tools/hostctl/http/host_check.h"

#include <strings.h>

#include <algorithm>

namespace hostagent::hostctl::http {
namespace {

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool AllDigits(std::string_view s) {
  // Five digits are enough for the highest port, 65535; only the form matters, as HostName drops
  // the number.
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view HostName(std::string_view host) {
  if (host.empty()) return {};
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = host.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:8080" gives "::1", while "[::1]x" and "[::1]:"
    // give "".
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return {};
    return host.substr(1, close - 1);
  }
  const size_t colon = host.find(':');
  if (colon == std::string_view::npos) return host;
  // An IPv6 address without brackets ends here: "::1" splits at its first colon, and ":1" is not
  // all digits.
  if (!AllDigits(host.substr(colon + 1))) return {};
  return host.substr(0, colon);
}

HostCheck::HostCheck(std::vector<std::string> names) : names_(std::move(names)) {}

bool HostCheck::AllowsHost(std::string_view host, std::string_view localAddress,
                           bool loopback) const {
  std::string_view name = HostName(host);
  // A fully qualified name's final dot names the same host.
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  // Malformed and missing hosts both arrive as "", and must not equal an empty address or
  // configured name.
  if (name.empty()) return false;
  if (SameText(name, localAddress)) return true;
  if (loopback && SameText(name, "localhost")) return true;
  return std::any_of(names_.begin(), names_.end(),
                     [&](const std::string& n) { return SameText(name, n); });
}

bool HostCheck::AllowsOrigin(std::string_view origin, std::string_view host,
                             std::string_view localAddress, bool loopback) const {
  std::string_view authority;
  if (origin.substr(0, 7) == "http://") {
    authority = origin.substr(7);
  } else if (origin.substr(0, 8) == "https://") {
    authority = origin.substr(8);
  } else {
    return false;  // "null", another scheme
  }
  // The port counts here, so "localhost:8080" does not match "localhost:9090"; the fallback below
  // ignores it.
  if (!host.empty()) return SameText(authority, host);
  return AllowsHost(authority, localAddress, loopback);
}

Error CheckAllowedHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return Error("a host name has 1 to 253 characters");
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) {
      return Error("\"" + std::string(name) +
                   "\" is not a host name or address (letters, digits, '-', '.', ':' and '_'; "
                   "no port)");
    }
  }
  return Error();
}

}  // namespace hostagent::hostctl::http
