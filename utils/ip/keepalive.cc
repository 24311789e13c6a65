/*
 * Applies the link's TCP options one by one, ignoring each result so that one refusal does not
 * stop the rest.
 */
#include "utils/ip/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace hostagent::ip {

void SetLinkOptions(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = kKeepAliveIdleSeconds;
  int intvl = kKeepAliveIntervalSeconds;
  int cnt = kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  // In milliseconds, unlike the keep-alive times in seconds: (15 + 15 * 9) * 1000 gives 150000, or
  // 150 seconds.
  int userTimeout = kUserTimeoutMillis;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

}  // namespace hostagent::ip
