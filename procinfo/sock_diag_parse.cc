#include "procinfo/sock_diag_parse.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace hostagent::procinfo {
namespace {

constexpr size_t Align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// TCP states by number, as the kernel's include/net/tcp_states.h numbers them.
constexpr uint32_t kTcpListen = 10;
constexpr uint32_t kTcpTimeWait = 6;
constexpr uint32_t Bit(uint32_t state) {
  return uint32_t{1} << state;
}
// Every state of a process's TCP socket outside the listening hash: ESTABLISHED to CLOSING but
// for TIME_WAIT, whose sockets have no inode. Later bits are left out on purpose: 12 is a
// request socket (no inode either) and 13 asks newer kernels for bound sockets that no text
// table lists.
constexpr uint32_t kOtherStates = (Bit(12) - 1) & ~Bit(0) & ~Bit(kTcpTimeWait) & ~Bit(kTcpListen);
// Every state that the text tables show: the above, listeners, TIME_WAIT and request sockets
// (12, which the kernel reports as SYN_RECV).
constexpr uint32_t kAllStates = (Bit(13) - 1) & ~Bit(0);

// The longest address a Unix-domain socket can have after its family.
constexpr size_t kUnixNameMax = sizeof(sockaddr_un::sun_path);

size_t PutHeader(uint8_t* out, size_t bodyLen, uint16_t type, uint16_t flags, uint32_t seq) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + bodyLen);
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  h.nlmsg_seq = seq;
  std::memcpy(out, &h, sizeof h);
  return h.nlmsg_len;
}

// The old TCP request, the one that walks both families at once.
size_t TcpRequest(uint32_t states, uint32_t seq, uint8_t* out) {
  inet_diag_req req{};
  req.idiag_family = AF_UNSPEC;
  req.idiag_states = states;
  std::memcpy(out + NLMSG_HDRLEN, &req, sizeof req);
  return PutHeader(out, sizeof req, TCPDIAG_GETSOCK, NLM_F_DUMP, seq);
}

size_t UdpRequest(uint8_t family, uint32_t seq, uint8_t* out) {
  inet_diag_req_v2 req{};
  req.sdiag_family = family;
  req.sdiag_protocol = IPPROTO_UDP;
  req.idiag_states = ~uint32_t{0};
  std::memcpy(out + NLMSG_HDRLEN, &req, sizeof req);
  return PutHeader(out, sizeof req, SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, seq);
}

size_t UnixRequest(bool dump, uint32_t states, uint32_t inode, uint32_t seq, uint8_t* out) {
  unix_diag_req req{};
  req.sdiag_family = AF_UNIX;
  req.udiag_states = states;
  req.udiag_show = UDIAG_SHOW_NAME;
  if (!dump) {
    req.udiag_ino = inode;
    // No cookie: the kernel then matches the inode alone.
    req.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  }
  std::memcpy(out + NLMSG_HDRLEN, &req, sizeof req);
  return PutHeader(out, sizeof req, SOCK_DIAG_BY_FAMILY, dump ? NLM_F_DUMP : 0, seq);
}

bool IsUnix(DiagPart part) {
  return part == DiagPart::kUnix || part == DiagPart::kUnixInode || part == DiagPart::kUnixProbe;
}

uint16_t ReplyType(DiagPart part) {
  return part == DiagPart::kTcpListen || part == DiagPart::kTcpOther || part == DiagPart::kTcpAll
             ? TCPDIAG_GETSOCK
             : SOCK_DIAG_BY_FAMILY;
}

// Walks the attributes in [p, p + n): each must lie whole within it. Calls fn(type, value,
// length) for each; false when the run is malformed or fn refuses an attribute.
template <class Fn>
bool ForEachAttr(const uint8_t* p, size_t n, Fn&& fn) {
  while (n > 0) {
    if (n < sizeof(nlattr)) return false;
    nlattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.nla_len < sizeof(nlattr) || a.nla_len > n) return false;
    if (!fn(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), p + sizeof(nlattr),
            a.nla_len - sizeof(nlattr))) {
      return false;
    }
    const size_t step = Align4(a.nla_len);
    if (step >= n) break;
    p += step;
    n -= step;
  }
  return true;
}

DiagEnd Broken(DiagProgress& progress, const char* why) {
  progress.why = why;
  return DiagEnd::kBroken;
}

// One record of an inet_diag reply.
DiagEnd OnInetRecord(const uint8_t* p, size_t n, DiagPart part, DiagProgress& progress,
                     DiagSink& sink) {
  if (n < sizeof(inet_diag_msg)) return Broken(progress, "inet_diag record cut short");
  inet_diag_msg m;
  std::memcpy(&m, p, sizeof m);
  const size_t head = Align4(sizeof m);
  if (n > head &&
      !ForEachAttr(p + head, n - head, [](uint16_t, const uint8_t*, size_t) { return true; })) {
    return Broken(progress, "inet_diag attribute outside its record");
  }
  const bool familyFits = part == DiagPart::kUdp4 ? m.idiag_family == AF_INET
                          : part == DiagPart::kUdp6
                              ? m.idiag_family == AF_INET6
                              : m.idiag_family == AF_INET || m.idiag_family == AF_INET6;
  if (!familyFits) return Broken(progress, "inet_diag record of another family");
  ++progress.records;
  if (m.idiag_inode == 0 && part != DiagPart::kTcpAll) return DiagEnd::kMore;
  DiagInet s;
  s.family = m.idiag_family;
  s.state = m.idiag_state;
  s.inode = m.idiag_inode;
  const size_t len = m.idiag_family == AF_INET ? 4 : 16;
  std::memcpy(s.local.bytes.data(), m.id.idiag_src, len);
  std::memcpy(s.remote.bytes.data(), m.id.idiag_dst, len);
  s.local.len = s.remote.len = static_cast<uint8_t>(len);
  s.local.port = ntohs(m.id.idiag_sport);
  s.remote.port = ntohs(m.id.idiag_dport);
  sink.OnInet(s);
  return DiagEnd::kMore;
}

// One record of a unix_diag reply.
DiagEnd OnUnixRecord(const uint8_t* p, size_t n, DiagPart part, uint32_t inode,
                     DiagProgress& progress, DiagSink& sink) {
  if (n < sizeof(unix_diag_msg)) return Broken(progress, "unix_diag record cut short");
  unix_diag_msg m;
  std::memcpy(&m, p, sizeof m);
  if (m.udiag_family != AF_UNIX) return Broken(progress, "unix_diag record of another family");
  if (part == DiagPart::kUnixInode && m.udiag_ino != inode) {
    return Broken(progress, "unix_diag record of another inode");
  }
  DiagUnix s;
  s.type = m.udiag_type;
  s.state = m.udiag_state;
  s.inode = m.udiag_ino;
  const char* bad = nullptr;
  const size_t head = Align4(sizeof m);
  if (n > head &&
      !ForEachAttr(p + head, n - head, [&](uint16_t type, const uint8_t* value, size_t len) {
        if (type != UNIX_DIAG_NAME) return true;
        if (s.hasName) {
          bad = "unix_diag record with two names";
        } else if (len > kUnixNameMax) {
          bad = "unix_diag name longer than an address";
        } else {
          s.hasName = true;
          s.name = std::string_view(reinterpret_cast<const char*>(value), len);
        }
        return bad == nullptr;
      })) {
    return Broken(progress, bad != nullptr ? bad : "unix_diag attribute outside its record");
  }
  ++progress.records;
  if (s.inode != 0) sink.OnUnix(s);
  return part == DiagPart::kUnixInode ? DiagEnd::kDone : DiagEnd::kMore;
}

// An error the kernel sent: refused before the first record, broken after it.
DiagEnd OnError(int32_t code, DiagPart part, DiagProgress& progress) {
  progress.error = code == INT32_MIN ? EINVAL : -code;
  if (part == DiagPart::kUnixInode && progress.error == ENOENT) return DiagEnd::kNotFound;
  if (progress.records == 0) {
    progress.why = "refused";
    return DiagEnd::kRefused;
  }
  progress.why = "error part-way";
  return DiagEnd::kBroken;
}

}  // namespace

size_t BuildDiagRequest(DiagPart part, uint32_t seq, uint32_t inode, uint8_t* out) {
  static_assert(NLMSG_HDRLEN + sizeof(inet_diag_req) <= kDiagRequestMax);
  static_assert(NLMSG_HDRLEN + sizeof(inet_diag_req_v2) <= kDiagRequestMax);
  static_assert(NLMSG_HDRLEN + sizeof(unix_diag_req) <= kDiagRequestMax);
  std::memset(out, 0, kDiagRequestMax);
  switch (part) {
    case DiagPart::kTcpListen:
      return TcpRequest(Bit(kTcpListen), seq, out);
    case DiagPart::kTcpOther:
      return TcpRequest(kOtherStates, seq, out);
    case DiagPart::kTcpAll:
      return TcpRequest(kAllStates, seq, out);
    case DiagPart::kUdp4:
      return UdpRequest(AF_INET, seq, out);
    case DiagPart::kUdp6:
      return UdpRequest(AF_INET6, seq, out);
    case DiagPart::kUnix:
      return UnixRequest(true, ~uint32_t{0}, 0, seq, out);
    case DiagPart::kUnixInode:
      return UnixRequest(false, ~uint32_t{0}, inode, seq, out);
    case DiagPart::kUnixProbe:
      return UnixRequest(true, 0, 0, seq, out);
  }
  return 0;
}

DiagEnd ParseDiagDatagram(const uint8_t* data, size_t len, DiagPart part, uint32_t seq,
                          uint32_t inode, DiagProgress& progress, DiagSink& sink) {
  if (data == nullptr || len == 0) return Broken(progress, "empty datagram");
  const uint8_t* p = data;
  size_t n = len;
  while (n > 0) {
    if (n < sizeof(nlmsghdr)) return Broken(progress, "message header cut short");
    nlmsghdr h;
    std::memcpy(&h, p, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > n) {
      return Broken(progress, "message length outside its datagram");
    }
    if (h.nlmsg_seq != seq) return Broken(progress, "message of another request");
    if ((h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) progress.interrupted = true;
    const uint8_t* body = p + NLMSG_HDRLEN;
    const size_t bodyLen = h.nlmsg_len - NLMSG_HDRLEN;
    const size_t step = Align4(h.nlmsg_len);

    DiagEnd end = DiagEnd::kMore;
    if (h.nlmsg_type == NLMSG_NOOP) {
      // nothing
    } else if (h.nlmsg_type == NLMSG_DONE) {
      if (part == DiagPart::kUnixInode) return Broken(progress, "end of dump after a lookup");
      int32_t code = 0;
      if (bodyLen >= sizeof code) std::memcpy(&code, body, sizeof code);
      end = code < 0 ? OnError(code, part, progress) : DiagEnd::kDone;
    } else if (h.nlmsg_type == NLMSG_ERROR) {
      int32_t code = 0;
      if (bodyLen < sizeof code) return Broken(progress, "error message cut short");
      std::memcpy(&code, body, sizeof code);
      // A zero code acknowledges a request, which none of these asks for.
      if (code >= 0) return Broken(progress, "unexpected acknowledgement");
      end = OnError(code, part, progress);
    } else if (h.nlmsg_type == ReplyType(part)) {
      end = IsUnix(part) ? OnUnixRecord(body, bodyLen, part, inode, progress, sink)
                         : OnInetRecord(body, bodyLen, part, progress, sink);
    } else {
      return Broken(progress, "unexpected message type");
    }
    if (end != DiagEnd::kMore) {
      // The message that ends a reply is the last of its datagram.
      if (step < n && end != DiagEnd::kBroken) return Broken(progress, "data after the end");
      return end;
    }
    if (step >= n) break;
    p += step;
    n -= step;
  }
  return DiagEnd::kMore;
}

}  // namespace hostagent::procinfo
