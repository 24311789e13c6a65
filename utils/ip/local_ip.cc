/*
 * Asks the kernel over a netlink socket for all interface addresses and picks one as text.
 * GetLocalIP sends a single dump request, then alternates ReceiveFromKernel and ParseAddrDump
 * until a part is marked done, and hands the collected list to SelectLocalIP. Any failure on the
 * way ends the call with an error and drops what was collected.
 */
#include "utils/ip/local_ip.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/fd/socket_timeout.h"
#include "utils/fd/unique_fd.h"

namespace hostagent::ip {
namespace {

constexpr const char* kPrefix = "route ip+net: ";
// A reply that takes longer than this is treated as lost.
constexpr std::chrono::seconds kReplyTimeout{10};
// Largest datagram accepted from the kernel; dump parts are a few pages at most.
constexpr size_t kMaxDatagram = size_t{1} << 20;

Result<std::string> Fail(const Error& err) {
  return {std::string(), err.Wrap(kPrefix)};
}

Result<std::string> FailRib(int errnum) {
  return Fail(ErrnoError("netlinkrib", errnum));
}

// Receives one datagram from the kernel into buf, sized to fit it.
Error ReceiveFromKernel(int fd, std::vector<uint8_t>& buf, size_t& got) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    // Peeking with MSG_TRUNC returns the datagram's full length and leaves it queued, so the
    // buffer can grow before the real read: 40000 waiting bytes enlarge a 32768-byte buffer to
    // 40000.
    ssize_t size = ::recvfrom(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC,
                              reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (size < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("netlinkrib", errno);
    }
    const size_t want = std::min(static_cast<size_t>(size), kMaxDatagram);
    if (buf.size() < want) buf.resize(want);
    fromLen = sizeof from;
    ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("netlinkrib", errno);
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers our dump
    got = std::min(static_cast<size_t>(n), buf.size());
    return Error();
  }
}

}  // namespace

Result<std::string> GetLocalIP() {
  fd::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return FailRib(errno);
  fd::SetReceiveTimeout(sock.get(), kReplyTimeout);

  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return FailRib(errno);
  }
  socklen_t localLen = sizeof local;
  // Binding with nl_pid zero lets the kernel assign the port id. It is read back because
  // ParseAddrDump skips messages that carry another one.
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return FailRib(errno);
  }

  // Shared by all calls, so concurrent ones draw different sequence numbers.
  static std::atomic<uint32_t> nextSeq{1};
  const uint32_t seq = nextSeq.fetch_add(1);
  struct {
    nlmsghdr h;
    ifaddrmsg ifa;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.ifa.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t sent = ::sendto(sock.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof kernel);
    if (sent >= 0) break;
    if (errno != EINTR) return FailRib(errno);
  }

  std::vector<IfAddr> addrs;
  std::vector<uint8_t> buf(size_t{32} << 10);
  for (;;) {
    size_t got = 0;
    // A dump can span several datagrams, so reading goes on until the done mark. Parts are
    // appended in arrival order, which matters because SelectLocalIP takes the first match.
    if (Error err = ReceiveFromKernel(sock.get(), buf, got)) return Fail(err);
    Result<DumpPart> part = ParseAddrDump(buf.data(), got, seq, local.nl_pid);
    if (part.err) return Fail(part.err);
    addrs.insert(addrs.end(), part.value.addrs.begin(), part.value.addrs.end());
    if (part.value.done) break;
  }
  return {SelectLocalIP(addrs), Error()};
}

}  // namespace hostagent::ip
