// The console's listening sockets: one per address that the listen host resolves to, so that
// an agent dialling "localhost" reaches the console over IPv4 or IPv6 alike.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "tools/hostctl/link/interrupt.h"

namespace hostagent::hostctl {

struct ListenAddress {
  std::string host;  // without brackets; empty for every interface
  uint16_t port = 0;
};

// "host:port", "[v6addr]:port" or ":port", split as ip::SplitHostPortParts does; the port is a
// decimal number of at most five digits up to 65535 and a bracketed host is not empty. Brackets
// inside the host are left to the resolver. Errors read "bad listen address "ADDR": <why>".
Result<ListenAddress> ParseListenAddress(std::string_view addr);

// "ip:port" of a peer, the IPv6 address in brackets; "?" when it cannot be told.
std::string PeerAddress(const sockaddr* sa, socklen_t len);

struct Accepted {
  int fd = -1;       // the connected socket, owned by the caller
  std::string peer;  // "ip:port" of the agent
};

class Listener {
 public:
  // Resolves `addr` ("" host: every interface, IPv4 and IPv6) and listens (SO_REUSEADDR) on
  // each of its addresses, IPv6 ones with IPV6_V6ONLY; with port 0 the first socket's port is
  // used for the others. An address this host lacks is left out; any other failure, such as a
  // port that another program holds on one of the addresses, fails the whole listen.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // The address as given, with the port actually bound.
  std::string Display() const;
  // Display(), followed for every interface or a name by the families listened on, as in
  // ":7071 (IPv4 and IPv6)" or "localhost:7071 (IPv4 only)".
  std::string Describe() const;
  // The address an agent on this host should dial: the host as given (the loopback address in
  // place of a wildcard) and the port actually bound.
  std::string AgentAddress() const;

  // Waits for one connection until `deadline` (nullopt: no limit; then kind kDeadlineExceeded)
  // or until `interrupt` is raised (kind kCanceled). `check`, when set, is called every 100ms
  // or so; an error from it ends the wait with that error.
  Result<Accepted> Accept(std::optional<std::chrono::steady_clock::time_point> deadline,
                          const Interrupt& interrupt, const std::function<Error()>& check);

  // The listening sockets (non-blocking), for an event loop that accepts itself.
  const std::vector<int>& fds() const { return fds_; }

 private:
  Listener() = default;
  // Listens on each address of `list` at port_ (0: the first socket's); `given` is the
  // address as the operator wrote it, for errors. Sets `chosenPortTaken` when the port the
  // first socket chose is in use on a later address.
  Error BindAll(const addrinfo* list, std::string_view given, bool* chosenPortTaken);

  std::string host_;
  uint16_t port_ = 0;
  std::vector<int> fds_;
  std::vector<int> families_;
};

}  // namespace hostagent::hostctl
