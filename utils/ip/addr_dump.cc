/*
 * Decodes a netlink address dump from a buffer and picks an IPv4 address from the result.
 * ParseAddrDump walks the messages, hands each new-address payload to ParseNewAddr, which reads
 * its attributes through ParseAttrs, and collects the addresses found. A dump may span several
 * buffers, so the result also tells whether its end was seen. SelectLocalIP then works on the
 * collected list alone.
 */
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/ip/local_ip.h"

namespace hostagent::ip {
namespace {

// Rounds up to netlink's 4-byte alignment: 5 becomes 8, and 8 stays 8.
constexpr size_t Align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

Error Step(const char* step, int errnum) {
  return ErrnoError(step, errnum);
}

// The pointers lead into the buffer being parsed and own nothing, so they must not outlive it.
// Null means the attribute was absent; a repeated one overwrites the earlier.
struct Attrs {
  const uint8_t* address = nullptr;
  size_t addressLen = 0;
  const uint8_t* local = nullptr;
  size_t localLen = 0;
};

// Walks the route attributes in [p, p + n).
Error ParseAttrs(const uint8_t* p, size_t n, Attrs& out) {
  while (n >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, p, sizeof a);
    // A length below the header's would underflow valueLen, and one above n would read past the
    // buffer.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > n) return Step("parsenetlinkrouteattr", EINVAL);
    const uint8_t* value = p + sizeof(rtattr);
    const size_t valueLen = a.rta_len - sizeof(rtattr);
    if (a.rta_type == IFA_ADDRESS) {
      out.address = value;
      out.addressLen = valueLen;
    } else if (a.rta_type == IFA_LOCAL) {
      out.local = value;
      out.localLen = valueLen;
    }
    // The last attribute may lack its padding: with length 6 and 6 bytes left, the aligned 8 would
    // wrap n around.
    const size_t step = std::min(Align4(a.rta_len), n);
    p += step;
    n -= step;
  }
  return Error();
}

// Appends the address of one RTM_NEWADDR payload, if it has a usable one.
Error ParseNewAddr(const uint8_t* p, size_t n, std::vector<IfAddr>& out) {
  if (n < sizeof(ifaddrmsg)) return Step("parsenetlinkrouteattr", EINVAL);
  ifaddrmsg ifa;
  std::memcpy(&ifa, p, sizeof ifa);
  const size_t head = Align4(sizeof(ifaddrmsg));
  Attrs attrs;
  if (Error err = ParseAttrs(p + head, n - head, attrs)) return err;

  IfAddr a;
  a.family = ifa.ifa_family;
  if (ifa.ifa_family == AF_INET) {
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL this side's, so the
    // local one is preferred.
    const uint8_t* v = attrs.local != nullptr ? attrs.local : attrs.address;
    size_t len = attrs.local != nullptr ? attrs.localLen : attrs.addressLen;
    if (v == nullptr || len != 4) return Error();
    std::memcpy(a.bytes.data(), v, 4);
  } else if (ifa.ifa_family == AF_INET6) {
    if (attrs.address == nullptr || attrs.addressLen != 16) return Error();
    std::memcpy(a.bytes.data(), attrs.address, 16);
  } else {
    return Error();
  }
  out.push_back(a);
  return Error();
}

}  // namespace

// Headers are copied out with memcpy because the buffer need not be aligned. A malformed message
// or a reported error discards the addresses gathered so far.
Result<DumpPart> ParseAddrDump(const uint8_t* data, size_t len, uint32_t seq, uint32_t pid) {
  Result<DumpPart> r;
  const uint8_t* p = data;
  size_t n = data == nullptr ? 0 : len;
  while (n >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, p, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > n) {
      r.value = {};
      r.err = Step("parsenetlinkmessage", EINVAL);
      return r;
    }
    const uint8_t* payload = p + sizeof(nlmsghdr);
    const size_t payloadLen = h.nlmsg_len - sizeof(nlmsghdr);
    const size_t step = std::min(Align4(h.nlmsg_len), n);
    p += step;
    n -= step;
    // Messages answering another request or meant for another port are skipped, even an end or
    // error message.
    if (h.nlmsg_seq != seq || h.nlmsg_pid != pid) continue;

    if (h.nlmsg_type == NLMSG_DONE) {
      r.value.done = true;
      return r;
    }
    Error err;
    if (h.nlmsg_type == NLMSG_ERROR) {
      int32_t code = 0;
      if (payloadLen < sizeof code) {
        err = Step("parsenetlinkmessage", EINVAL);
      } else {
        std::memcpy(&code, payload, sizeof code);
        // A zero code is an acknowledgement, not a failure.
        if (code < 0) err = Step("netlinkrib", code == INT32_MIN ? EINVAL : -code);
      }
    } else if (h.nlmsg_type == RTM_NEWADDR) {
      err = ParseNewAddr(payload, payloadLen, r.value.addrs);
    }
    if (err) {
      r.value = {};
      r.err = err;
      return r;
    }
  }
  // Reached without an end message: `done` stays false, and the addresses are those of this buffer
  // alone.
  return r;
}

std::string SelectLocalIP(const std::vector<IfAddr>& addrs) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (const IfAddr& a : addrs) {
    const uint8_t* v4 = nullptr;
    if (a.family == AF_INET) {
      v4 = a.bytes.data();
    } else if (a.family == AF_INET6 && std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      v4 = a.bytes.data() + 12;
    }
    // Other IPv6 addresses, ::1 among them, have no IPv4 form.
    if (v4 == nullptr || v4[0] == 127) continue;
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(v4[i]);
    }
    return out;
  }
  return "127.0.0.1";
}

}  // namespace hostagent::ip
