// Hand-made sock_diag replies, and channels that serve them, for the tests of the parser and of
// the scanner's use of sock_diag: netlink messages of inet_diag and unix_diag records, and a
// small kernel stand-in that answers each request from a list of sockets.
#pragma once

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "procinfo/sock_diag.h"

namespace hostagent::procinfo::testing {

// True where no sock_diag socket can be made at all: qemu-user refuses the netlink families it
// does not translate. The scan then reads the text tables, and a test that compares the two
// sources, or damages the kernel's replies, has nothing to look at.
inline bool KernelDiagRefused() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return true;
  close(fd);
  return false;
}
inline constexpr const char* kDiagRefused =
    "no sock_diag socket can be made here (an emulator that does not translate it)";

inline std::string Bytes(const void* p, size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

inline std::string Pad4(std::string s) {
  s.resize((s.size() + 3) & ~size_t{3}, '\0');
  return s;
}

// A netlink attribute.
inline std::string Attr(uint16_t type, const std::string& value) {
  nlattr a{};
  a.nla_len = static_cast<uint16_t>(sizeof a + value.size());
  a.nla_type = type;
  return Pad4(Bytes(&a, sizeof a) + value);
}

// A netlink message with the given body, padded to 4 bytes.
inline std::string Message(uint16_t type, uint32_t seq, const std::string& body,
                           uint16_t flags = NLM_F_MULTI) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  return Pad4(Bytes(&h, sizeof h) + body);
}

inline std::string Done(uint32_t seq, int32_t code = 0, uint16_t flags = NLM_F_MULTI) {
  return Message(NLMSG_DONE, seq, Bytes(&code, sizeof code), flags);
}

inline std::string ErrorReply(uint32_t seq, int32_t code) {
  nlmsgerr e{};
  e.error = code;
  return Message(NLMSG_ERROR, seq, Bytes(&e, sizeof e), 0);
}

// One TCP or UDP socket as inet_diag reports it. Addresses are text for inet_pton.
struct InetSock {
  uint8_t family = AF_INET;
  uint8_t state = 10;
  uint32_t inode = 0;
  std::string local = "127.0.0.1";
  uint16_t localPort = 0;
  std::string remote = "0.0.0.0";
  uint16_t remotePort = 0;
};

inline std::string InetBody(const InetSock& s, const std::string& attrs = "") {
  inet_diag_msg m{};
  m.idiag_family = s.family;
  m.idiag_state = s.state;
  m.idiag_inode = s.inode;
  m.id.idiag_sport = htons(s.localPort);
  m.id.idiag_dport = htons(s.remotePort);
  inet_pton(s.family, s.local.c_str(), m.id.idiag_src);
  inet_pton(s.family, s.remote.c_str(), m.id.idiag_dst);
  return Bytes(&m, sizeof m) + attrs;
}

// One Unix-domain socket as unix_diag reports it: name holds the address after the family.
struct UnixSock {
  uint8_t type = SOCK_STREAM;
  uint32_t inode = 0;
  std::optional<std::string> name;
};

inline std::string UnixBody(const UnixSock& s, const std::string& attrs = "") {
  unix_diag_msg m{};
  m.udiag_family = AF_UNIX;
  m.udiag_type = s.type;
  m.udiag_state = 7;
  m.udiag_ino = s.inode;
  std::string out = Bytes(&m, sizeof m);
  if (s.name) out += Attr(UNIX_DIAG_NAME, *s.name);
  return out + attrs;
}

// A channel that answers each request with the datagrams `serve` makes of it.
class ScriptedChannel : public DiagChannel {
 public:
  using Serve = std::function<std::vector<std::string>(const std::string& request)>;
  explicit ScriptedChannel(Serve serve) : serve_(std::move(serve)) {}

  int Send(const uint8_t* data, size_t len) override {
    std::vector<std::string> more = serve_(Bytes(data, len));
    pending_.insert(pending_.end(), more.begin(), more.end());
    return 0;
  }
  Received Receive(uint8_t* buf, size_t cap) override {
    if (pending_.empty()) return {0, ETIMEDOUT};
    std::string d = std::move(pending_.front());
    pending_.erase(pending_.begin());
    std::memcpy(buf, d.data(), std::min(cap, d.size()));
    return {d.size(), 0};
  }

 private:
  Serve serve_;
  std::vector<std::string> pending_;
};

// The parts of a request as the kernel reads them.
struct Asked {
  uint16_t type = 0;
  uint32_t seq = 0;
  bool dump = false;
  uint8_t family = 0;    // sdiag_family / idiag_family
  uint8_t protocol = 0;  // sdiag_protocol (SOCK_DIAG_BY_FAMILY, inet)
  uint32_t states = 0;
  uint32_t inode = 0;  // unix lookups
};

inline Asked ReadRequest(const std::string& req) {
  Asked a;
  nlmsghdr h{};
  std::memcpy(&h, req.data(), sizeof h);
  a.type = h.nlmsg_type;
  a.seq = h.nlmsg_seq;
  a.dump = (h.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  const char* body = req.data() + NLMSG_HDRLEN;
  if (h.nlmsg_type == TCPDIAG_GETSOCK) {
    inet_diag_req r{};
    std::memcpy(&r, body, sizeof r);
    a.family = r.idiag_family;
    a.protocol = IPPROTO_TCP;
    a.states = r.idiag_states;
  } else if (static_cast<uint8_t>(body[0]) == AF_UNIX) {
    unix_diag_req r{};
    std::memcpy(&r, body, sizeof r);
    a.family = AF_UNIX;
    a.states = r.udiag_states;
    a.inode = r.udiag_ino;
  } else {
    inet_diag_req_v2 r{};
    std::memcpy(&r, body, sizeof r);
    a.family = r.sdiag_family;
    a.protocol = r.sdiag_protocol;
    a.states = r.idiag_states;
  }
  return a;
}

// A stand-in for the kernel's sock_diag over a fixed list of sockets: it answers every request
// as the kernel would (records of the sockets the request selects, in list order, then the end
// of the dump), two records to a datagram, and counts the requests.
struct FakeKernel {
  std::vector<InetSock> tcp;
  std::vector<InetSock> udp;
  std::vector<UnixSock> unix;
  std::vector<Asked> asked;

  std::vector<std::string> Answer(const std::string& request) {
    Asked a = ReadRequest(request);
    asked.push_back(a);
    std::vector<std::string> bodies;
    uint16_t type = a.type;
    if (a.family == AF_UNIX && !a.dump) {
      for (const UnixSock& s : unix) {
        if (s.inode == a.inode) return {Message(SOCK_DIAG_BY_FAMILY, a.seq, UnixBody(s), 0)};
      }
      return {ErrorReply(a.seq, -ENOENT)};
    }
    if (a.family == AF_UNIX) {
      for (const UnixSock& s : unix) {
        if (a.states != 0) bodies.push_back(UnixBody(s));
      }
    } else {
      const bool isTcp = a.protocol == IPPROTO_TCP;
      for (const InetSock& s : isTcp ? tcp : udp) {
        if (a.family != AF_UNSPEC && s.family != a.family) continue;
        if (isTcp && (a.states & (1u << s.state)) == 0) continue;
        bodies.push_back(InetBody(s));
      }
    }
    std::vector<std::string> out;
    std::string datagram;
    for (size_t i = 0; i < bodies.size(); ++i) {
      datagram += Message(type, a.seq, bodies[i]);
      if (i % 2 == 1) out.push_back(std::move(datagram)), datagram.clear();
    }
    out.push_back(datagram + Done(a.seq));
    return out;
  }

  // How many requests asked for TCP sockets in states other than LISTEN.
  size_t OtherTcpDumps() const {
    size_t n = 0;
    for (const Asked& a : asked) {
      if (a.protocol == IPPROTO_TCP && (a.states & ~(1u << 10)) != 0) ++n;
    }
    return n;
  }
};

// A source whose channels answer through `serve`, counting the channels opened.
class ScriptedSource : public DiagSource {
 public:
  explicit ScriptedSource(ScriptedChannel::Serve serve) : serve_(std::move(serve)) {}
  std::unique_ptr<DiagChannel> Open(const std::string&, int) override {
    ++opened;
    return std::make_unique<ScriptedChannel>(serve_);
  }
  int opened = 0;

 private:
  ScriptedChannel::Serve serve_;
};

// A source whose channels pass through to another source's, recording every request and
// letting a test change each datagram of a reply on its way: change(request, n, datagram) sees
// the n-th datagram (from 0) of the reply to the request.
class RelaySource : public DiagSource {
 public:
  using Change = std::function<void(const Asked& request, size_t n, std::string& datagram)>;

  explicit RelaySource(std::shared_ptr<DiagSource> inner, Change change = nullptr)
      : inner_(std::move(inner)), change_(std::move(change)) {}

  std::unique_ptr<DiagChannel> Open(const std::string& root, int nsFd) override {
    std::unique_ptr<DiagChannel> ch = inner_->Open(root, nsFd);
    if (ch == nullptr) return nullptr;
    ++opened;
    return std::make_unique<Relay>(std::move(ch), *this);
  }

  std::vector<Asked> asked;
  int opened = 0;

  // How many requests asked for `part` (kUnixInode: lookups).
  size_t Count(DiagPart part) const {
    size_t n = 0;
    for (const Asked& a : asked) n += PartOf(a) == part ? 1 : 0;
    return n;
  }

  static DiagPart PartOf(const Asked& a) {
    if (a.family == AF_UNIX) {
      if (!a.dump) return DiagPart::kUnixInode;
      return a.states == 0 ? DiagPart::kUnixProbe : DiagPart::kUnix;
    }
    if (a.protocol == IPPROTO_TCP) {
      if (a.states == (1u << 10)) return DiagPart::kTcpListen;
      return (a.states & (1u << 10)) != 0 ? DiagPart::kTcpAll : DiagPart::kTcpOther;
    }
    return a.family == AF_INET ? DiagPart::kUdp4 : DiagPart::kUdp6;
  }

 private:
  class Relay : public DiagChannel {
   public:
    Relay(std::unique_ptr<DiagChannel> inner, RelaySource& src)
        : inner_(std::move(inner)), src_(src) {}
    int Send(const uint8_t* data, size_t len) override {
      last_ = ReadRequest(Bytes(data, len));
      src_.asked.push_back(last_);
      n_ = 0;
      return inner_->Send(data, len);
    }
    Received Receive(uint8_t* buf, size_t cap) override {
      std::vector<uint8_t> big(kDiagBufferSize);
      Received r = inner_->Receive(big.data(), big.size());
      if (r.error != 0 || !src_.change_) {
        std::memcpy(buf, big.data(), std::min({cap, r.length, big.size()}));
        return r;
      }
      std::string d(reinterpret_cast<const char*>(big.data()), std::min(r.length, big.size()));
      src_.change_(last_, n_++, d);
      std::memcpy(buf, d.data(), std::min(cap, d.size()));
      return {d.size(), 0};
    }

   private:
    std::unique_ptr<DiagChannel> inner_;
    RelaySource& src_;
    Asked last_;
    size_t n_ = 0;
  };

  std::shared_ptr<DiagSource> inner_;
  Change change_;
};

}  // namespace hostagent::procinfo::testing
