// The host's own IPv4 address, found through one routing-netlink dump of all interface
// addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::ip {

// One interface address as the kernel lists it. For AF_INET the first 4 bytes are used.
struct IfAddr {
  uint8_t family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
};

// What one received buffer of an address dump holds.
struct DumpPart {
  std::vector<IfAddr> addrs;  // in message order
  bool done = false;          // NLMSG_DONE was seen; later messages are not looked at
};

// Parses one buffer of an RTM_GETADDR dump reply. Messages whose sequence number or port id
// is not seq / pid are skipped. For IPv4 the entry's IFA_LOCAL is taken where present, else
// IFA_ADDRESS; for IPv6 IFA_ADDRESS; entries without a usable address are left out. Errors:
// "netlinkrib: <reason>" for an NLMSG_ERROR reply, "parsenetlinkmessage: <reason>" for a
// malformed message, "parsenetlinkrouteattr: <reason>" for malformed attributes. Never reads
// outside [data, data + len).
Result<DumpPart> ParseAddrDump(const uint8_t* data, size_t len, uint32_t seq, uint32_t pid);

// The first address that is not loopback (127.0.0.0/8, ::1, ::ffff:127.x.x.x) and has an IPv4
// form (IPv4, or IPv4-mapped IPv6), in dotted decimal; "127.0.0.1" when there is none.
std::string SelectLocalIP(const std::vector<IfAddr>& addrs);

// The host's IPv4 address as SelectLocalIP picks it from the kernel's address list. On failure
// the text is empty and the error reads "route ip+net: <step>: <reason>".
Result<std::string> GetLocalIP();

}  // namespace hostagent::ip
