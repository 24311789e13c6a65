#include "tools/hostctl/nats/url.h"

#include <algorithm>

#include "pkg/text/percent.h"
#include "utils/ip/host_port.h"

namespace hostagent::nats {
std::string ServerUrl::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Result<ServerUrl> ParseUrl(std::string_view text) {
  Result<ServerUrl> r;
  std::string_view rest = text;
  size_t scheme = rest.find("://");
  std::string_view name = scheme == std::string_view::npos ? "nats" : rest.substr(0, scheme);
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // The text as shown in errors: everything but the credentials.
  size_t at = rest.rfind('@');
  std::string shown = std::string(name) + "://" +
                      std::string(at == std::string_view::npos ? rest : rest.substr(at + 1));
  auto fail = [&](const std::string& why) {
    r.err = Error("nats: url \"" + shown + "\": " + why);
    return r;
  };
  if (name == "tls") {
    r.value.tls = true;
  } else if (name != "nats") {
    return fail("unknown scheme " + std::string(name) + " (want nats:// or tls://)");
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (at != std::string_view::npos) {
    std::string_view cred = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t colon = cred.find(':');
    std::string_view user = colon == std::string_view::npos ? cred : cred.substr(0, colon);
    if (!text::PercentDecode(user, &r.value.user)) return fail("bad escape in the user");
    if (colon != std::string_view::npos) {
      r.value.hasPassword = true;
      if (!text::PercentDecode(cred.substr(colon + 1), &r.value.password)) {
        return fail("bad escape in the password");
      }
    }
    if (r.value.user.empty()) return fail("empty user or token");
  }
  if (rest.find('/') != std::string_view::npos || rest.find('?') != std::string_view::npos) {
    return fail("a path or query is not allowed");
  }
  // A bare host, a bracketed IPv6 address or a bare one takes the default port.
  std::string hostPort = std::string(rest);
  const std::string port = ":" + std::to_string(kDefaultPort);
  size_t colons = std::count(rest.begin(), rest.end(), ':');
  if (!rest.empty() && rest.front() == '[') {
    if (rest.back() == ']') hostPort += port;
  } else if (colons == 0) {
    hostPort += port;
  } else if (colons > 1) {
    hostPort = "[" + hostPort + "]" + port;
  }
  Result<ip::HostPort> hp = ip::SplitHostPort(hostPort);
  if (!hp.ok()) return fail(hp.err.message());
  if (hp.value.host.empty()) return fail("missing host");
  if (!ip::ParsePort(hp.value.port, &r.value.port) || r.value.port == 0) {
    return fail("invalid port " + hp.value.port);
  }
  r.value.host = hp.value.host;
  return r;
}

Result<std::vector<ServerUrl>> ParseUrls(std::string_view text) {
  Result<std::vector<ServerUrl>> r;
  while (true) {
    size_t comma = text.find(',');
    std::string_view one = text.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) {
      Result<ServerUrl> u = ParseUrl(one);
      if (!u.ok()) return {{}, u.err};
      r.value.push_back(std::move(u.value));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (r.value.empty()) r.err = Error("nats: no server url given");
  return r;
}

bool SubjectPrefixOK(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 128 || prefix.front() == '.' || prefix.back() == '.') {
    return false;
  }
  char last = 0;
  for (char c : prefix) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!word && (c != '.' || last == '.')) return false;
    last = c;
  }
  return true;
}

std::string InboxPrefixFor(const ServerUrl& first) {
  const bool token = first.hasPassword && first.user.size() <= 64 &&
                     first.user.find('.') == std::string::npos && SubjectPrefixOK(first.user);
  return token ? "_INBOX." + first.user : "_INBOX";
}

}  // namespace hostagent::nats
