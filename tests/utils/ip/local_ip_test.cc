/*
 * Checks local address selection at three levels: SelectLocalIP on plain address lists,
 * ParseAddrDump on netlink reply bytes built in memory, and GetLocalIP against what the machine's
 * ip tool prints. The Dump builder appends messages to one byte vector and parses them as the
 * reply to sequence number 7 and port id 99, which its helpers also stamp by default, so a message
 * with other numbers counts as foreign. Addresses are compared as text: Addr turns text into an
 * IfAddr, and Texts turns parsed addresses back. The last test depends on the host it runs on and
 * skips itself when ip is missing.
 */
#include "utils/ip/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace hostagent::ip {
namespace {

IfAddr Addr(const char* text) {
  IfAddr a;
  if (inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
    a.family = AF_INET6;
  }
  return a;
}

TEST(SelectLocalIPTest, Rules) {
  struct {
    const char* name;
    std::vector<const char*> addrs;
    const char* want;
  } cases[] = {
      {"loopback first", {"127.0.0.1", "10.0.0.5"}, "10.0.0.5"},
      {"only loopback", {"127.0.0.1", "::1"}, "127.0.0.1"},
      {"only IPv6 besides loopback", {"127.0.0.1", "::1", "fe80::1", "2001:db8::5"}, "127.0.0.1"},
      {"nothing", {}, "127.0.0.1"},
      {"IPv4-mapped", {"::1", "::ffff:192.0.2.7", "10.0.0.5"}, "192.0.2.7"},
      {"mapped loopback", {"::ffff:127.0.0.2", "10.1.2.3"}, "10.1.2.3"},
      {"whole 127/8", {"127.255.0.1", "172.16.0.9"}, "172.16.0.9"},
      {"first eligible wins", {"2001:db8::1", "192.168.0.1", "10.0.0.1"}, "192.168.0.1"},
      {"zero address is eligible", {"0.0.0.0"}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    std::vector<IfAddr> list;
    for (const char* a : c.addrs) list.push_back(Addr(a));
    EXPECT_EQ(SelectLocalIP(list), c.want) << c.name;
  }
}

// Builds netlink reply buffers.
class Dump {
 public:
  // Attributes are laid down in the order given, so a test can put IFA_ADDRESS before or after
  // IFA_LOCAL. One IPv4 attribute makes a 32-byte message: 16 for nlmsghdr, 8 for ifaddrmsg, 4 for
  // rtattr and 4 for the address.
  Dump& NewAddr(uint8_t family, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs,
                uint32_t seq = 7, uint32_t pid = 99) {
    std::vector<uint8_t> payload(sizeof(ifaddrmsg));
    ifaddrmsg ifa{};
    ifa.ifa_family = family;
    std::memcpy(payload.data(), &ifa, sizeof ifa);
    for (auto& [type, value] : attrs) {
      rtattr a{};
      // The length covers header and value but not the padding added below.
      a.rta_len = static_cast<uint16_t>(sizeof a + value.size());
      a.rta_type = type;
      Append(payload, &a, sizeof a);
      payload.insert(payload.end(), value.begin(), value.end());
      // Attributes start on 4-byte boundaries. A 3-byte value after the 8-byte ifaddrmsg ends at 8
      // + 4 + 3 = 15, and (15 + 3) & ~3 pads that to 16 with a zero.
      payload.resize((payload.size() + 3) & ~size_t{3});
    }
    return Message(RTM_NEWADDR, payload, seq, pid);
  }
  Dump& Done(uint32_t seq = 7, uint32_t pid = 99) {
    return Message(NLMSG_DONE, std::vector<uint8_t>(4), seq, pid);
  }
  // The code sits first in nlmsgerr: a negative errno for a failure, 0 for an acknowledgement. The
  // message always carries 7 and 99, so the parser takes it as a reply to its own request.
  Dump& Err(int32_t code) {
    std::vector<uint8_t> payload(sizeof(nlmsgerr));
    std::memcpy(payload.data(), &code, sizeof code);
    return Message(NLMSG_ERROR, payload, 7, 99);
  }
  // Messages share one growing buffer, as parts of one reply do, and returning *this lets the
  // tests chain them.
  Dump& Message(uint16_t type, const std::vector<uint8_t>& payload, uint32_t seq, uint32_t pid) {
    nlmsghdr h{};
    // Taken before padding: a 2-byte payload gives a length of 18 while the buffer grows by 20, so
    // that the next header is aligned.
    h.nlmsg_len = static_cast<uint32_t>(sizeof h + payload.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_MULTI;
    h.nlmsg_seq = seq;
    h.nlmsg_pid = pid;
    Append(bytes, &h, sizeof h);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.resize((bytes.size() + 3) & ~size_t{3});
    return *this;
  }
  Result<DumpPart> Parse() const { return ParseAddrDump(bytes.data(), bytes.size(), 7, 99); }

  std::vector<uint8_t> bytes;

 private:
  static void Append(std::vector<uint8_t>& v, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
  }
};

std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {a, b, c, d};
}
std::vector<uint8_t> V6(const char* text) {
  std::vector<uint8_t> v(16);
  inet_pton(AF_INET6, text, v.data());
  return v;
}

// The family decides whether inet_ntop reads 4 or 16 bytes, so comparing the texts checks family,
// bytes and order together.
std::vector<std::string> Texts(const std::vector<IfAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
    out.push_back(buf);
  }
  return out;
}

TEST(ParseAddrDumpTest, TakesLocalForIPv4AndAddressForIPv6InOrder) {
  Dump d;
  d.NewAddr(AF_INET, {{IFA_ADDRESS, V4(127, 0, 0, 1)}, {IFA_LOCAL, V4(127, 0, 0, 1)}})
      .NewAddr(AF_INET6, {{IFA_ADDRESS, V6("::1")}})
      // point-to-point: IFA_ADDRESS is the peer, IFA_LOCAL our end
      .NewAddr(AF_INET, {{IFA_ADDRESS, V4(10, 9, 9, 9)}, {IFA_LOCAL, V4(10, 0, 0, 5)}})
      .NewAddr(AF_INET, {{IFA_ADDRESS, V4(10, 0, 0, 6)}})
      .NewAddr(AF_INET6, {{IFA_LOCAL, V6("fe80::9")}, {IFA_ADDRESS, V6("fe80::1")}})
      // no usable address, wrong lengths, other families: left out
      .NewAddr(AF_INET, {{IFA_LABEL, {'e', 't', 'h', 0}}})
      .NewAddr(AF_INET, {{IFA_LOCAL, V4(1, 2, 3, 4)}, {IFA_ADDRESS, V4(1, 2, 3, 4)}, {99, {}}})
      .NewAddr(AF_INET, {{IFA_LOCAL, {1, 2, 3}}})
      .NewAddr(AF_INET6, {{IFA_ADDRESS, V4(1, 2, 3, 4)}})
      .NewAddr(AF_PACKET, {{IFA_ADDRESS, V4(5, 5, 5, 5)}})
      .Done()
      .NewAddr(AF_INET, {{IFA_LOCAL, V4(8, 8, 8, 8)}});  // after DONE: not looked at
  auto r = d.Parse();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(r.value.done);
  EXPECT_EQ(Texts(r.value.addrs), (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.5",
                                                            "10.0.0.6", "fe80::1", "1.2.3.4"}));
  EXPECT_EQ(SelectLocalIP(r.value.addrs), "10.0.0.5");
}

TEST(ParseAddrDumpTest, MultiPartAndForeignMessages) {
  // An error reply to our request fails the whole dump, wherever it comes.
  Dump withError;
  // A good address precedes the error on purpose: the checks at the end of this test want it
  // dropped, not returned beside the failure.
  withError.NewAddr(AF_INET, {{IFA_LOCAL, V4(192, 0, 2, 1)}}).Err(-EPERM);
  Dump partOne;
  partOne.NewAddr(AF_INET, {{IFA_LOCAL, V4(192, 0, 2, 1)}})
      .NewAddr(AF_INET, {{IFA_LOCAL, V4(6, 6, 6, 6)}}, 8, 99)   // another sequence number
      .NewAddr(AF_INET, {{IFA_LOCAL, V4(6, 6, 6, 7)}}, 7, 100)  // another port id
      .Done(7, 100);                                            // not the end of ours
  auto one = partOne.Parse();
  ASSERT_TRUE(one.ok()) << one.err.message();
  // The only DONE here carries port id 100, so our dump is still open and more parts have to be
  // read.
  EXPECT_FALSE(one.value.done);
  EXPECT_EQ(Texts(one.value.addrs), std::vector<std::string>{"192.0.2.1"});

  Dump partTwo;
  // An error message with code 0 is neither a failure nor the end, and a NOOP is passed over, so
  // parsing must get as far as DONE.
  partTwo.Err(0).Message(NLMSG_NOOP, {}, 7, 99).Done();
  auto two = partTwo.Parse();
  ASSERT_TRUE(two.ok()) << two.err.message();
  EXPECT_TRUE(two.value.done);
  EXPECT_TRUE(two.value.addrs.empty());

  auto failed = withError.Parse();
  EXPECT_EQ(failed.err.message(), "netlinkrib: operation not permitted");
  EXPECT_TRUE(failed.value.addrs.empty());
}

TEST(ParseAddrDumpTest, MalformedInputFailsWithItsStep) {
  Dump good;
  good.NewAddr(AF_INET, {{IFA_LOCAL, V4(10, 0, 0, 1)}});
  // 16 + 8 = 24, the offset of the low byte of rta_len on a little-endian machine. The whole
  // message is 32 bytes, so the attribute fills the last 8, and a length of 40 overruns it while 2
  // is below the 4-byte attribute header.
  const size_t attrAt = sizeof(nlmsghdr) + sizeof(ifaddrmsg);

  struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* want;
  } cases[] = {
      {"message longer than the buffer",
       [](std::vector<uint8_t>& b) { b[0] = static_cast<uint8_t>(b[0] + 4); },
       "parsenetlinkmessage: invalid argument"},
      {"message length below the header",
       [](std::vector<uint8_t>& b) {
         // The first four bytes are nlmsg_len; 8 is less than the 16 bytes of the header itself.
         b[0] = 8;
         b[1] = b[2] = b[3] = 0;
       },
       "parsenetlinkmessage: invalid argument"},
      {"payload shorter than ifaddrmsg",
       [](std::vector<uint8_t>& b) {
         // The buffer is cut to 20 bytes and the length field set to match. The message is then
         // consistent in itself and the failure comes from the attribute step, not from the
         // message step.
         b.resize(sizeof(nlmsghdr) + 4);
         b[0] = static_cast<uint8_t>(b.size());
       },
       "parsenetlinkrouteattr: invalid argument"},
      {"attribute longer than the message", [&](std::vector<uint8_t>& b) { b[attrAt] = 40; },
       "parsenetlinkrouteattr: invalid argument"},
      {"attribute length below its header", [&](std::vector<uint8_t>& b) { b[attrAt] = 2; },
       "parsenetlinkrouteattr: invalid argument"},
  };
  for (const auto& c : cases) {
    // Each case spoils its own copy, so the cases do not depend on their order.
    std::vector<uint8_t> b = good.bytes;
    c.spoil(b);
    auto r = ParseAddrDump(b.data(), b.size(), 7, 99);
    EXPECT_EQ(r.err.message(), c.want) << c.name;
    EXPECT_TRUE(r.value.addrs.empty()) << c.name;
  }

  // An error message too short to hold its code.
  Dump shortErr;
  shortErr.Message(NLMSG_ERROR, {1, 2}, 7, 99);
  EXPECT_EQ(shortErr.Parse().err.message(), "parsenetlinkmessage: invalid argument");
  // Trailing bytes too few for a header are ignored; an empty buffer holds nothing.
  std::vector<uint8_t> tail = good.bytes;
  // Eight zero bytes are half a header.
  tail.resize(tail.size() + 8);
  EXPECT_TRUE(ParseAddrDump(tail.data(), tail.size(), 7, 99).ok());
  EXPECT_TRUE(ParseAddrDump(nullptr, 0, 7, 99).ok());
}

// Every prefix and random corruption of a valid dump parses or fails, never reading outside the
// buffer (each case gets a buffer of exactly its size, so the sanitizers see any overrun).
TEST(ParseAddrDumpTest, GarbageNeverCrashes) {
  Dump d;
  d.NewAddr(AF_INET, {{IFA_ADDRESS, V4(10, 0, 0, 1)}, {IFA_LOCAL, V4(10, 0, 0, 1)}})
      .NewAddr(AF_INET6, {{IFA_ADDRESS, V6("2001:db8::1")}})
      .Done();
  // The bound is inclusive, so the whole dump is parsed too, as well as the empty prefix.
  for (size_t n = 0; n <= d.bytes.size(); ++n) {
    std::vector<uint8_t> b(d.bytes.begin(), d.bytes.begin() + static_cast<long>(n));
    (void)ParseAddrDump(b.data(), b.size(), 7, 99);
  }
  // The fixed seed yields the same sequence on every run, so a failing case can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b = d.bytes;
    // Overwrites one to four bytes; two of them may hit the same place.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // Cutting after the corruption leaves intact length fields that point past the end as well as
    // damaged ones. The new size runs from 0 to the full length.
    b.resize(rng() % (b.size() + 1));
    (void)ParseAddrDump(b.data(), b.size(), 7, 99);
  }
}

// The first non-loopback IPv4 address that `ip -o -4 addr` lists.
std::string FirstFromIpTool() {
  FILE* f = popen("ip -o -4 addr 2>/dev/null", "r");
  if (f == nullptr) return {};
  char line[1024];
  std::string found;
  while (fgets(line, sizeof line, f) != nullptr) {
    // The spaces on both sides keep "inet6" from matching; the 6 below is the length of " inet ".
    const char* inet = std::strstr(line, " inet ");
    if (inet == nullptr) continue;
    std::string addr(inet + 6);
    addr = addr.substr(0, addr.find_first_of("/ "));
    // Later lines are still read once an address is found, so ip can write all its output before
    // pclose waits for it.
    if (found.empty() && addr.rfind("127.", 0) != 0) found = addr;
  }
  pclose(f);
  // The same fallback as SelectLocalIP, so a host with only loopback agrees too.
  return found.empty() ? "127.0.0.1" : found;
}

TEST(GetLocalIPTest, AgreesWithIpTool) {
  if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ip (iproute2) is missing";
  auto r = GetLocalIP();
  ASSERT_TRUE(r.ok()) << r.err.message();
  // The two sides read the addresses one after the other, so the host's addresses must not change
  // in between.
  EXPECT_EQ(r.value, FirstFromIpTool());
}

}  // namespace
}  // namespace hostagent::ip
