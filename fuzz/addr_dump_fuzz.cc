// One buffer of a routing-netlink address dump. The parser stays inside the buffer, a failure
// delivers no addresses, and the address chosen from a good reply is dotted IPv4 text.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "utils/ip/local_ip.h"

namespace ip = hostagent::ip;

// The sequence number and port id that the seed replies carry.
constexpr uint32_t kSeq = 1;
constexpr uint32_t kPid = 4242;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that any read past the end is caught.
  std::vector<uint8_t> buf(data, data + size);
  hostagent::Result<ip::DumpPart> r = ip::ParseAddrDump(buf.data(), buf.size(), kSeq, kPid);
  if (!r.ok()) {
    FUZZ_CHECK(r.value.addrs.empty() && !r.value.done);
    const std::string& m = r.err.message();
    FUZZ_CHECK(m.rfind("netlinkrib: ", 0) == 0 || m.rfind("parsenetlinkmessage: ", 0) == 0 ||
                   m.rfind("parsenetlinkrouteattr: ", 0) == 0,
               "unexpected error text: %s", m.c_str());
    return 0;
  }
  for (const ip::IfAddr& a : r.value.addrs) {
    FUZZ_CHECK(a.family == AF_INET || a.family == AF_INET6);
  }
  std::string chosen = ip::SelectLocalIP(r.value.addrs);
  uint8_t v4[4];
  FUZZ_CHECK(inet_pton(AF_INET, chosen.c_str(), v4) == 1, "not dotted: %s", chosen.c_str());
  FUZZ_CHECK(v4[0] != 127 || chosen == "127.0.0.1");
  return 0;
}
