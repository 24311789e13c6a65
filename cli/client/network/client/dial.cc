#include "cli/client/network/client/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "pkg/tls/client.h"
#include "utils/ip/host_port.h"
#include "utils/ip/keepalive.h"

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

}  // namespace

Result<int> DialTCP(std::string_view addr) {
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
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const char* host = hp.value.host.empty() ? nullptr : hp.value.host.c_str();
  int gai = getaddrinfo(host, hp.value.port.c_str(), &hints, &list);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(gai);
    r.err = Error(prefix + "lookup " + hp.value.host + ": " + why);
    return r;
  }
  Error last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error("dial tcp " + NumericHost(ai->ai_addr) + ": socket: " + ErrnoText(errno));
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error("dial tcp " + NumericHost(ai->ai_addr) + ": connect: " + ErrnoText(errno));
      close(fd);
      continue;
    }
    ip::SetLinkOptions(fd);
    freeaddrinfo(list);
    r.value = fd;
    return r;
  }
  freeaddrinfo(list);
  r.err = last ? last : Error(prefix + "no suitable address found");
  return r;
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
