// Decoding of the address fields of the socket tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "procinfo/net_table.h"

namespace hostagent::procinfo {
namespace {

// The kernel's text of an IPv6 address: four 32-bit words, each in little-endian byte order.
std::string KernelHex6(const char* text) {
  // inet_pton fills this in network byte order, the most significant byte first.
  unsigned char b[16];
  // An EXPECT and not an ASSERT, because ASSERT macros return without a value and so work only in
  // functions returning void.
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
  std::string out;
  char buf[3];
  for (int w = 0; w < 4; ++w) {
    // Walks each word from its last byte to its first. For ::1 the last word holds 00 00 00 01 and
    // comes out as "01000000", after 24 zeros for the other three.
    for (int i = 3; i >= 0; --i) {
      snprintf(buf, sizeof buf, "%02X", b[4 * w + i]);
      out += buf;
    }
  }
  return out;
}

// Each address goes from text to the kernel's hex, through DecodeAddr and back to text, so a
// mistake in the word order would show up as well as one in the shortening.
TEST(SocketAddrTest, IPv6TextFollowsRfc5952) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // first of equal runs
      {"1:0:0:2:0:0:0:4", "1:0:0:2::4"},                 // the longest run
      {"FE80::ABCD:00EF", "fe80::abcd:ef"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4-mapped: dotted
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is not mapped
      {"::fffe:1.2.3.4", "::fffe:102:304"},
  };
  for (const auto& c : cases) {
    RawAddr a;
    // The port is plain hex and not byte-swapped: "0050" is 80.
    ASSERT_TRUE(DecodeAddr(KernelHex6(c.in) + ":0050", true, a)) << c.in;
    EXPECT_EQ(a.port, 80);
    EXPECT_EQ(AddrText(a), c.want) << c.in;
  }
}

TEST(SocketAddrTest, IPv4IsOneLittleEndianWord) {
  RawAddr a;
  ASSERT_TRUE(DecodeAddr("0100007F:0016", false, a));
  EXPECT_EQ(AddrText(a), "127.0.0.1");
  EXPECT_EQ(a.port, 22);
  ASSERT_TRUE(DecodeAddr("ff01a8c0:ffff", false, a));
  EXPECT_EQ(AddrText(a), "192.168.1.255");
  EXPECT_EQ(a.port, 65535);
}

TEST(SocketAddrTest, MalformedFieldsFail) {
  // 32 hex digits make the 16 bytes of an IPv6 address; dropping two gives the 15-byte case and
  // adding two the 17-byte one.
  const std::string six(32, '0');
  struct {
    const char* why;
    std::string field;
    bool v6;
  } cases[] = {
      {"no colon", "0100007F", false},
      {"two colons", "0100007F:00:16", false},
      {"empty port", "0100007F:", false},
      {"port not hex", "0100007F:001G", false},
      {"port over 16 bits", "0100007F:10000", false},
      {"port with sign", "0100007F:+16", false},
      {"empty address", ":0016", false},
      {"odd length", "100007F:0016", false},
      {"not hex", "0100007X:0016", false},
      {"IPv6 length in IPv4 table", six + ":0016", false},
      {"IPv4 length in IPv6 table", "0100007F:0016", true},
      {"15 bytes", six.substr(2) + ":0016", true},
      {"17 bytes", six + "00:0016", true},
      {"blank inside", "0100 07F:0016", false},
  };
  for (const auto& c : cases) {
    RawAddr a;
    EXPECT_FALSE(DecodeAddr(c.field, c.v6, a)) << c.why;
  }
}

TEST(SocketAddrTest, StateWordsAreExactCodes) {
  const struct {
    const char* code;
    const char* word;
  } known[] = {
      {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},  {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},    {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},    {"0A", "LISTEN"},    {"0B", "CLOSING"},
  };
  for (const auto& k : known) EXPECT_EQ(TcpStateWord(k.code), k.word) << k.code;
  // The lookup compares the text and not its value: "0A" is LISTEN, but "0a", "A" and "00A" give
  // an empty word, although all of them read as ten in hex.
  for (const char* other : {"00", "0C", "0a", "A", "00A", "", "1", "10"}) {
    EXPECT_EQ(TcpStateWord(other), "") << other;
  }
}

// An accepted inode has a single spelling, so signs, blanks and leading zeros are refused. The
// largest 64-bit value passes and the next one, ending in 616, must fail rather than wrap to 0.
TEST(SocketAddrTest, InodesAreCanonicalDecimal) {
  uint64_t v = 0;
  EXPECT_TRUE(ParseInode("0", v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(ParseInode("18446744073709551615", v));
  EXPECT_EQ(v, UINT64_MAX);
  for (const char* bad : {"", "01", "-1", "+1", "1a", "18446744073709551616", " 1"}) {
    EXPECT_FALSE(ParseInode(bad, v)) << bad;
  }
}

}  // namespace
}  // namespace hostagent::procinfo
