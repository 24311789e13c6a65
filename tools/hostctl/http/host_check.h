// Which names a request may give for the web console, so that a page served under another name
// (one that resolves to this host's address, as DNS rebinding makes it) is not answered: the
// Host header must name the address the client connected to, "localhost" on loopback, this
// machine's name, the name --http was given, or a name configured with --http-allow-host; an
// Origin header, where the browser sends one, must be the origin of that same host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::hostctl::http {

class HostCheck {
 public:
  // `names`: names allowed besides the addresses (compared without letter case).
  explicit HostCheck(std::vector<std::string> names);

  // Whether the Host header `host` ("name", "name:port", "[v6]:port", "1.2.3.4:port") names this
  // hub, reached at the address `localAddress` (its text, without port); `loopback`: that
  // address is a loopback one, where "localhost" names it too.
  bool AllowsHost(std::string_view host, std::string_view localAddress, bool loopback) const;

  // Whether the Origin header `origin` is the origin of the page this hub serves: "http://" or
  // "https://" and the same authority as the request's Host header (`host`; "" when none was
  // sent: then the origin's name must be one AllowsHost takes).
  bool AllowsOrigin(std::string_view origin, std::string_view host, std::string_view localAddress,
                    bool loopback) const;

 private:
  std::vector<std::string> names_;
};

// A name for --http-allow-host: a DNS name or an address, without port; the error says why not.
Error CheckAllowedHostName(std::string_view name);

// The name part of a Host header's value (without port or brackets), or "" when it is not of
// the form "name[:port]" or "[v6][:port]".
std::string_view HostName(std::string_view host);

}  // namespace hostagent::hostctl::http
