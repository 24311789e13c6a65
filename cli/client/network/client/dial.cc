#include "cli/client/network/client/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/timeutil/duration.h"
#include "pkg/tls/client.h"
#include "utils/ip/host_port.h"
#include "utils/ip/keepalive.h"
#include "utils/ip/lookup.h"

namespace hostagent::client {
namespace {

std::string NumericHost(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  char serv[16] = {0};
  socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + serv;
  return std::string(host) + ":" + serv;
}

// One connect to `ai`, given up after `timeout`: a blocking, close-on-exec socket with the link's
// options, or the error that names the address.
Result<int> ConnectOne(const addrinfo* ai, std::chrono::milliseconds timeout) {
  std::string what = "dial tcp " + NumericHost(ai->ai_addr) + ": ";
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return {-1, Error(what + "socket: " + ErrnoText(errno))};
  auto fail = [&](const std::string& why) -> Result<int> {
    close(fd);
    return {-1, Error(what + "connect: " + why)};
  };
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(ErrnoText(errno));
    // A host that drops the handshake's packets would hold the dial for the kernel's own
    // retries, minutes long; the next address gets its turn after `timeout` instead.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("timed out after " + timeutil::FormatDuration(timeout));
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ErrnoText(errno));
      if (n > 0) break;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return fail(ErrnoText(soErr));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(ErrnoText(errno));
  ip::SetLinkOptions(fd);
  return {fd, Error()};
}

}  // namespace

Result<int> DialTCP(std::string_view addr, std::chrono::milliseconds perAddress) {
  Result<int> r;
  r.value = -1;
  std::string prefix = "dial tcp " + std::string(addr) + ": ";
  Result<ip::HostPort> hp = ip::SplitHostPort(addr);
  if (!hp.ok()) {
    r.err = Error("dial tcp " + hp.err.message());
    return r;
  }
  if (hp.value.port.empty()) {
    r.err = Error(prefix + "missing port");
    return r;
  }
  // A port is written in decimal digits alone and names 0 to 65535. Service names, signs, blanks
  // and other bases are refused, as is anything out of range, which the resolver would otherwise
  // cut down to 16 bits and so dial some other port.
  uint16_t port = 0;
  if (!ip::ParsePort(hp.value.port, &port)) {
    r.err = Error(prefix + "address " + hp.value.port + ": invalid port");
    return r;
  }
  const char* host = hp.value.host.empty() ? nullptr : hp.value.host.c_str();
  Result<addrinfo*> found = ip::LookupTCP(host, hp.value.port.c_str());
  if (!found.ok()) {
    r.err = Error(prefix + "lookup " + hp.value.host + ": " + found.err.message());
    return r;
  }
  addrinfo* list = found.value;
  Result<int> dialed = DialEach(list, perAddress);
  freeaddrinfo(list);
  if (!dialed.ok() && !dialed.err.message().starts_with("dial tcp ")) {
    dialed.err = Error(prefix + dialed.err.message());
  }
  return dialed;
}

Result<int> DialEach(const addrinfo* list, std::chrono::milliseconds perAddress) {
  Error last;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = ConnectOne(ai, perAddress);
    if (fd.ok()) return fd;
    last = fd.err;
  }
  return {-1, last ? last : Error("no suitable address found")};
}

ServerAddress ParseServerAddress(std::string_view addr) {
  constexpr std::string_view kTLSScheme = "tls://";
  ServerAddress out;
  if (addr.substr(0, kTLSScheme.size()) == kTLSScheme) {
    out.tls = true;
    addr.remove_prefix(kTLSScheme.size());
  }
  out.hostPort = std::string(addr);
  return out;
}

Result<std::unique_ptr<rpc::Transport>> DialServer(std::string_view addr) {
  ServerAddress server = ParseServerAddress(addr);
  Result<int> fd = DialTCP(server.hostPort);
  if (!fd.ok()) return {nullptr, fd.err};
  if (!server.tls) return {std::make_unique<rpc::SocketTransport>(fd.value), Error()};
  // DialTCP has split the address already, so this split succeeds.
  std::string host = ip::SplitHostPort(server.hostPort).value.host;
  return tls::Connect(fd.value, host, tls::ClientSettingsFromEnv());
}

}  // namespace hostagent::client
