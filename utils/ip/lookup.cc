/*
 * Resolves a host and numeric port into a list of TCP addresses that the caller owns.
 */
#include "utils/ip/lookup.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace hostagent::ip {

Result<addrinfo*> LookupTCP(const char* host, const char* port) {
  Result<addrinfo*> r{nullptr, Error()};
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  int gai = getaddrinfo(host, port, &hints, &r.value);
  if (gai != 0) {
    r.value = nullptr;
    // EAI_SYSTEM only says that the cause is in errno, so errno is read before any other call.
    r.err = Error(gai == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(gai));
  }
  return r;
}

}  // namespace hostagent::ip
