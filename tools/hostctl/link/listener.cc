#include "tools/hostctl/link/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/ip/host_port.h"

namespace hostagent::hostctl {
namespace {

// Longest single wait between calls of the caller's check.
constexpr std::chrono::milliseconds kCheckEvery(100);
// At most this many listening sockets for one name.
constexpr size_t kMaxAddresses = 8;

std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string NumericPeer(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  return Bracketed(host) + ":" + serv;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// "cannot listen on GIVEN[ at ADDRESS]: why", naming the address that failed when it is not
// the one given.
Error ListenError(std::string_view given, const std::string& at, int errnum) {
  std::string where = "cannot listen on " + std::string(given);
  if (at != given) where += " at " + at;
  return ErrnoError(where, errnum);
}

void SetPort(sockaddr* sa, uint16_t port) {
  if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  if (sa->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
}

}  // namespace

std::string PeerAddress(const sockaddr* sa, socklen_t len) {
  return NumericPeer(sa, len);
}

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  Result<ListenAddress> out;
  auto bad = [&](std::string why) {
    out.value = {};
    out.err = Error("bad listen address \"" + std::string(addr) + "\": " + why);
    return out;
  };
  const ip::SplitResult split = ip::SplitHostPortParts(addr);
  switch (split.fault) {
    case ip::SplitFault::kMissingBracket:
      return bad("missing ']'");
    case ip::SplitFault::kMissingPort:
      // The split reports "[host" with neither ']' nor ':' as a missing port.
      if (split.bracketed && addr.find(']') == std::string_view::npos) return bad("missing ']'");
      return bad("missing port");
    case ip::SplitFault::kTooManyColons:
      if (!split.bracketed) return bad("an IPv6 address needs brackets, as in [::1]:7071");
      break;  // a ':' after "]:" is refused below as part of the port
    case ip::SplitFault::kUnexpectedBracket:  // in the host: for the resolver; in the port: below
    case ip::SplitFault::kNone:
      break;
  }
  if (split.bracketed && split.parts.host.empty()) return bad("empty host in brackets");
  uint16_t port = 0;
  if (split.parts.port.size() > 5 || !ip::ParsePort(split.parts.port, &port)) {
    return bad("the port must be a number from 0 to 65535");
  }
  out.value.host = split.parts.host;
  out.value.port = port;
  return out;
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  Result<std::unique_ptr<Listener>> out;
  Result<ListenAddress> hp = ParseListenAddress(addr);
  if (!hp.ok()) {
    out.err = hp.err;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(hp.value.port);
  int gai = getaddrinfo(hp.value.host.empty() ? nullptr : hp.value.host.c_str(), service.c_str(),
                        &hints, &list);
  if (gai != 0) {
    out.err = Error("cannot resolve \"" + hp.value.host + "\": " + gai_strerror(gai));
    return out;
  }
  // With port 0 the port the first socket got may be taken on another address; try again.
  for (int attempt = 0;; attempt++) {
    std::unique_ptr<Listener> l(new Listener());
    l->host_ = hp.value.host;
    l->port_ = hp.value.port;
    bool chosenPortTaken = false;
    Error err = l->BindAll(list, addr, &chosenPortTaken);
    if (chosenPortTaken && attempt < 8) continue;
    if (!err && l->fds_.empty())
      err = Error("cannot listen on " + std::string(addr) + ": no usable address");
    if (err) {
      out.err = err;
    } else {
      out.value = std::move(l);
    }
    break;
  }
  freeaddrinfo(list);
  return out;
}

Error Listener::BindAll(const addrinfo* list, std::string_view given, bool* chosenPortTaken) {
  const bool choosePort = port_ == 0;
  Error skipped;  // the first address that does not exist here, reported when none is bound
  std::vector<sockaddr_storage> seen;
  for (const addrinfo* ai = list; ai != nullptr && fds_.size() < kMaxAddresses; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage sa{};
    std::memcpy(&sa, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof sa));
    auto* sp = reinterpret_cast<sockaddr*>(&sa);
    SetPort(sp, port_);
    // A name may resolve to the same address twice.
    if (std::any_of(seen.begin(), seen.end(), [&](const sockaddr_storage& s) {
          return std::memcmp(&s, &sa, sizeof sa) == 0;
        })) {
      continue;
    }
    seen.push_back(sa);
    const std::string at = PeerAddress(sp, ai->ai_addrlen);
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int e = 0;
    if (fd < 0) {
      e = errno;
    } else {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Keep the IPv6 socket off IPv4 so that both wildcards are bound side by side, each on
      // its own: a port another program holds on IPv4 then shows as an error below.
      if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (bind(fd, sp, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        e = errno;
        close(fd);
      }
    }
    if (e == 0) {
      if (port_ == 0) port_ = BoundPort(fd);
      fds_.push_back(fd);
      families_.push_back(ai->ai_family);
      continue;
    }
    // An address this host lacks (no IPv6, or a name's address on another machine) is left
    // out. Anything else, a port in use above all, would leave agents that dial this address
    // unanswered or answered by another program, so it fails the whole listen.
    if (e == EAFNOSUPPORT || e == EADDRNOTAVAIL) {
      if (!skipped) skipped = ListenError(given, at, e);
      continue;
    }
    *chosenPortTaken = choosePort && e == EADDRINUSE && !fds_.empty();
    return ListenError(given, at, e);
  }
  return fds_.empty() ? skipped : Error();
}

Listener::~Listener() {
  for (int fd : fds_) close(fd);
}

std::string Listener::Display() const {
  return Bracketed(host_) + ":" + std::to_string(port_);
}

std::string Listener::Describe() const {
  in6_addr ignored;
  if (inet_pton(AF_INET, host_.c_str(), &ignored) == 1 ||
      inet_pton(AF_INET6, host_.c_str(), &ignored) == 1) {
    return Display();
  }
  bool v4 = std::find(families_.begin(), families_.end(), AF_INET) != families_.end();
  bool v6 = std::find(families_.begin(), families_.end(), AF_INET6) != families_.end();
  return Display() + (v4 && v6 ? " (IPv4 and IPv6)" : v4 ? " (IPv4 only)" : " (IPv6 only)");
}

std::string Listener::AgentAddress() const {
  std::string host = host_;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    bool v4 = std::find(families_.begin(), families_.end(), AF_INET) != families_.end();
    host = v4 ? "127.0.0.1" : "::1";
  }
  return Bracketed(host) + ":" + std::to_string(port_);
}

Result<Accepted> Listener::Accept(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  const Interrupt& interrupt, const std::function<Error()>& check) {
  Result<Accepted> out;
  std::vector<pollfd> pfds;
  for (int fd : fds_) pfds.push_back(pollfd{fd, POLLIN, 0});
  if (interrupt.fd() >= 0) pfds.push_back(pollfd{interrupt.fd(), POLLIN, 0});
  for (;;) {
    if (interrupt.Raised()) {
      out.err = Error("interrupted", ErrorKind::kCanceled);
      return out;
    }
    if (check) {
      if (Error e = check()) {
        out.err = e;
        return out;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      out.err = Error("timed out", ErrorKind::kDeadlineExceeded);
      return out;
    }
    auto wait = kCheckEvery;
    if (deadline) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    int n = poll(pfds.data(), pfds.size(), static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = ErrnoError("poll", errno);
      return out;
    }
    for (size_t i = 0; i < fds_.size(); i++) {
      if (pfds[i].revents == 0) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = accept4(fds_[i], reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        // The peer may have gone again before we took it; anything else is worth reporting.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ||
            errno == EPROTO) {
          continue;
        }
        out.err = ErrnoError("accept", errno);
        return out;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      out.value = Accepted{fd, PeerAddress(reinterpret_cast<const sockaddr*>(&ss), len)};
      return out;
    }
  }
}

}  // namespace hostagent::hostctl
