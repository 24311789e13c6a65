// The address of a NATS server as an operator writes it:
//   nats://host:port, tls://host:port, nats://user:password@host:port, nats://token@host:port
// A missing port is the protocol's 4222; a missing scheme reads as nats://. Several servers of
// one cluster go in one text, separated by commas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::nats {

inline constexpr uint16_t kDefaultPort = 4222;

struct ServerUrl {
  bool tls = false;  // tls:// asks for TLS whatever the server announces
  std::string host;  // a name or an address, IPv6 without its brackets
  uint16_t port = kDefaultPort;
  std::string user;      // with password: user and password; alone: a token
  std::string password;  // percent-escapes in either are decoded
  bool hasPassword = false;

  // "host:port" for dialling and messages, never the credentials.
  std::string HostPort() const;
};

// One server's URL; errors read "nats: url \"...\": ...", with the credentials left out.
Result<ServerUrl> ParseUrl(std::string_view text);
// A comma-separated list of them; at least one.
Result<std::vector<ServerUrl>> ParseUrls(std::string_view text);

// A subject prefix without wildcards: dot-separated tokens of letters, digits, '_' and '-'.
bool SubjectPrefixOK(std::string_view prefix);
// The inbox prefix of a client that dials `first`: "_INBOX.<user>" when it names a user (with a
// password) that is one such token, so that a server can allow each user its own prefix alone;
// else "_INBOX".
std::string InboxPrefixFor(const ServerUrl& first);

}  // namespace hostagent::nats
