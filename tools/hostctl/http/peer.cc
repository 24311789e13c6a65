/*
 * Tells whether the client of a TCP connection is on this machine and which user owns its socket.
 * LocalPeerUid asks the kernel over a sock_diag netlink socket, and PlainOf first brings both ends
 * to one form so that they compare byte by byte. ProbePeerUid tries that lookup on a loopback
 * connection of its own, where the right answer is known. WebUidAllowed judges a uid, and
 * ClientGroup turns a uid or an address into a key that clients share.
 */
#include "tools/hostctl/http/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/fd/unique_fd.h"

namespace hostagent::hostctl::http {
namespace {

// An address reduced to its family, its bytes in network order and its port: IPv4 mapped into
// IPv6 becomes IPv4, as the socket at the other end sees it.
struct Plain {
  int family = 0;
  uint8_t addr[16] = {};
  uint16_t port = 0;  // network order
};

// A family other than IPv4 and IPv6 leaves family at 0, which callers test before they use the
// bytes. An IPv4 address fills the first 4 bytes and the rest stay zero.
Plain PlainOf(const sockaddr_storage& a) {
  Plain p;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    p.family = AF_INET;
    std::memcpy(p.addr, &in.sin_addr, 4);
    p.port = in.sin_port;
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    p.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      p.family = AF_INET;
      std::memcpy(p.addr, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      p.family = AF_INET6;
      std::memcpy(p.addr, in6.sin6_addr.s6_addr, 16);
    }
  }
  return p;
}

bool IsLoopbackPlain(const Plain& p) {
  if (p.family == AF_INET) return p.addr[0] == 127;
  if (p.family != AF_INET6) return false;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(p.addr, kOne, 16) == 0;
}

std::string Text(int family, const uint8_t* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, addr, buf, sizeof buf) == nullptr) return "?";
  return buf;
}

}  // namespace

std::string AddressText(const sockaddr_storage& a) {
  const Plain p = PlainOf(a);
  if (p.family == 0) return "?";
  return Text(p.family, p.addr);
}

bool IsLocalPeer(const sockaddr_storage& local, const sockaddr_storage& peer) {
  const Plain l = PlainOf(local);
  const Plain r = PlainOf(peer);
  if (r.family == 0) return false;
  if (IsLoopbackPlain(r)) return true;
  const size_t n = r.family == AF_INET ? 4 : 16;
  // A client on this machine that connects to one of its non-loopback addresses normally has that
  // same address as its source, so equal ends mean a local peer.
  return l.family == r.family && std::memcmp(l.addr, r.addr, n) == 0;
}

std::optional<uid_t> LocalPeerUid(const sockaddr_storage& local, const sockaddr_storage& peer) {
  const Plain l = PlainOf(local);
  const Plain r = PlainOf(peer);
  // Both ends of one connection have the same family once mapped addresses are reduced, and the
  // single length n below relies on it.
  if (r.family == 0 || l.family != r.family) return std::nullopt;
  fd::UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  constexpr uint32_t kSeq = 0x68637475;
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  // The reply repeats this number, which ties it to this request when it is checked below.
  msg.head.nlmsg_seq = kSeq;
  msg.req.sdiag_family = static_cast<uint8_t>(r.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request excludes no socket for its TCP state.
  msg.req.idiag_states = ~0u;
  // The peer's own socket: its local end is our peer address, its remote end our address.
  msg.req.id.idiag_sport = r.port;
  msg.req.id.idiag_dport = l.port;
  const size_t n = r.family == AF_INET ? 4 : 16;
  // Addresses and ports go in network order, as Plain holds them. For IPv4 only 4 bytes are
  // copied, and the other 12 are zero from the initializer.
  std::memcpy(msg.req.id.idiag_src, r.addr, n);
  std::memcpy(msg.req.id.idiag_dst, l.addr, n);
  // The socket's cookie is not known, and this value tells the kernel to match without one.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  // The port id stays 0, which is the kernel's own netlink address.
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof msg)) {
    return std::nullopt;
  }
  // The kernel answers an exact lookup while the send runs: the reply is there already.
  alignas(nlmsghdr) uint8_t buf[1024];
  sockaddr_nl from{};
  socklen_t fromLen = sizeof from;
  // Should no reply be waiting, the call fails at once and the uid is unknown, so the caller is
  // not held up.
  const ssize_t got = recvfrom(fd.get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
  // A sender with a nonzero port id is another process, not the kernel, and its answer is dropped.
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr)) || from.nl_pid != 0) return std::nullopt;
  const auto* head = reinterpret_cast<const nlmsghdr*>(buf);
  // NLMSG_OK comes first because it shows that the message fits in the bytes received. An error
  // reply, as for a socket not found, has another type and ends here too.
  if (!NLMSG_OK(head, static_cast<size_t>(got)) || head->nlmsg_seq != kSeq ||
      head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  // Only the socket asked about is taken.
  if (m->idiag_family != r.family || m->id.idiag_sport != r.port || m->id.idiag_dport != l.port ||
      std::memcmp(m->id.idiag_src, r.addr, n) != 0 ||
      std::memcmp(m->id.idiag_dst, l.addr, n) != 0) {
    return std::nullopt;
  }
  return static_cast<uid_t>(m->idiag_uid);
}

Error ProbePeerUid() {
  fd::UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  fd::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server.valid() || !client.valid()) return ErrnoError("socket", errno);
  // The port stays 0, so the kernel picks a free one, and getsockname has to read it before
  // connect can use it.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The order matters: the kernel completes a connection to a listening socket without waiting for
  // accept, so one thread can play both ends.
  if (bind(server.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      listen(server.get(), 1) != 0 ||
      getsockname(server.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
      connect(client.get(), reinterpret_cast<const sockaddr*>(&bound), len) != 0) {
    return ErrnoError("a loopback connection to itself", errno);
  }
  fd::UniqueFd accepted(accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLen = sizeof local;
  socklen_t peerLen = sizeof peer;
  if (!accepted.valid() ||
      getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return ErrnoError("a loopback connection to itself", errno);
  }
  // The lookup searches for the client's socket, so client has to be open still at this point.
  const std::optional<uid_t> uid = LocalPeerUid(local, peer);
  if (!uid) return Error("the kernel does not tell who owns a connecting socket (sock_diag)");
  // This process created the socket itself, so its effective uid is the answer to expect.
  if (*uid != geteuid()) {
    return Error("the kernel gives uid " + std::to_string(*uid) +
                 " as the owner of this "
                 "process's own socket");
  }
  return Error();
}

// Besides the hub's own user only root, uid 0, is let in.
bool WebUidAllowed(uid_t hubUid, uid_t uid) {
  return uid == hubUid || uid == 0;
}

std::string ClientGroup(const sockaddr_storage& peer, bool local, std::optional<uid_t> uid) {
  // Local clients are told apart by user, not by address; those whose uid is unknown share the
  // group "local".
  if (local) return uid ? "uid " + std::to_string(*uid) : std::string("local");
  Plain p = PlainOf(peer);
  if (p.family == AF_INET6) {
    // Clearing the last 8 bytes leaves the 64-bit prefix, so fe80::1 and fe80::2 both fall in
    // "fe80::/64". An IPv4 client, mapped or not, is grouped by its full address.
    std::memset(p.addr + 8, 0, 8);
    return Text(AF_INET6, p.addr) + "/64";
  }
  return p.family == 0 ? std::string("?") : Text(p.family, p.addr);
}

}  // namespace hostagent::hostctl::http
