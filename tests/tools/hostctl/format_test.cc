#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tools/hostctl/render.h"
#include "tools/hostctl/table.h"
#include "tools/hostctl/text.h"

namespace hostagent::hostctl {
namespace {

// Runs a test with the local time zone fixed to a known offset.
class FixedZone : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    hadTZ_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadTZ_ = false;
  std::string saved_;
};

protocol::ConnectionInfo Conn(uint32_t family, uint32_t type, std::string lip, uint32_t lport,
                              std::string rip, uint32_t rport, std::string status) {
  return protocol::ConnectionInfo{3, family, type, {lip, lport}, {rip, rport}, status};
}

TEST(SocketSummary, NamesKindAddressesAndState) {
  struct Case {
    protocol::ConnectionInfo c;
    std::string want;
  };
  const Case cases[] = {
      {Conn(2, 1, "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN"), "tcp 0.0.0.0:22 LISTEN"},
      {Conn(10, 1, "10.0.0.5", 443, "::", 0, "LISTEN"), "tcp6 10.0.0.5:443 LISTEN"},
      {Conn(2, 1, "10.0.0.5", 22, "10.0.0.9", 51234, "ESTABLISHED"),
       "tcp 10.0.0.5:22->10.0.0.9:51234 ESTABLISHED"},
      {Conn(10, 1, "::1", 80, "fe80::1", 4000, "TIME_WAIT"),
       "tcp6 [::1]:80->[fe80::1]:4000 TIME_WAIT"},
      // UDP carries no state worth showing; an unknown TCP state is left out.
      {Conn(2, 2, "0.0.0.0", 68, "0.0.0.0", 0, "NONE"), "udp 0.0.0.0:68"},
      {Conn(10, 2, "10.0.0.5", 5353, "", 0, "NONE"), "udp6 10.0.0.5:5353"},
      {Conn(2, 1, "10.0.0.5", 22, "", 0, ""), "tcp 10.0.0.5:22"},
      // Unix sockets: a path when one is reported, otherwise just the kind.
      {Conn(1, 1, "/run/app.sock", 0, "", 0, "NONE"), "unix /run/app.sock"},
      {Conn(1, 2, "10.0.0.5", 0, "", 0, "NONE"), "unix"},
      {Conn(1, 5, "", 0, "", 0, "NONE"), "unix"},
      {Conn(17, 3, "x", 1, "", 0, ""), "family17/type3 x:1"},
      // Whatever the agent sends, no control character reaches the terminal.
      {Conn(2, 1, "1.2.3.4\x1b[2J", 1, "", 0, "LIS\nTEN"), "tcp 1.2.3.4?[2J:1 LIS?TEN"},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketSummary(c.c), c.want);
}

TEST(RenderTable, AlignsColumnsAndCutsToWidth) {
  std::vector<Column> cols = {{"PID", true}, {"NAME", false}, {"NOTE", false}};
  std::vector<std::vector<std::string>> rows = {
      {"1", "init", "first"},
      {"12345", "sshd", ""},
      {"77", "\xC3\xA9t\xC3\xA9", "x"},  // two-byte characters count as one column each
  };
  std::vector<std::string> want = {
      "  PID  NAME  NOTE",
      "    1  init  first",
      "12345  sshd",  // no trailing blanks
      "   77  \xC3\xA9t\xC3\xA9   x",
  };
  EXPECT_EQ(RenderTable(cols, rows, 0), want);

  std::vector<std::string> cut = RenderTable(cols, rows, 9);
  ASSERT_EQ(cut.size(), 4u);
  EXPECT_EQ(cut[0], "  PID  NA");
  EXPECT_EQ(cut[2], "12345  ss");
  EXPECT_EQ(cut[3], "   77  \xC3\xA9t");  // never cuts a character in two
}

TEST(Text, SanitizeAndTruncate) {
  EXPECT_EQ(Sanitize("plain text"), "plain text");
  EXPECT_EQ(Sanitize(std::string("a\tb\nc\x7f"
                                 "d\0e",
                                 9)),
            "a?b?c?d?e");
  EXPECT_EQ(Sanitize("\xC2\x9B"
                     "31m"),
            "?31m");  // C1 control (CSI)
  EXPECT_EQ(Sanitize("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(Sanitize("bad\xFF\xC3"), "bad??");  // invalid and cut UTF-8
  EXPECT_EQ(Sanitize("\xED\xA0\x80"), "???");   // an encoded surrogate
  // Bidirectional embeddings, overrides, isolates and marks would reorder the line on screen.
  EXPECT_EQ(Sanitize("a\xE2\x80\xAE"
                     "b\xE2\x80\xAA"
                     "c\xE2\x81\xA6"
                     "d\xE2\x81\xA9"
                     "e"),
            "a?b?c?d?e");
  EXPECT_EQ(Sanitize("\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C"), "???");
  EXPECT_EQ(Sanitize("\xE2\x80\xAF\xE2\x81\xA5"), "\xE2\x80\xAF\xE2\x81\xA5");  // neighbours
  EXPECT_EQ(DisplayWidth("\xE2\x82\xAC"
                         "ab"),
            3u);
  EXPECT_EQ(TruncateToWidth("abcdef", 3), "abc");
  EXPECT_EQ(TruncateToWidth("ab", 3), "ab");
  EXPECT_EQ(TruncateToWidth("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
}

TEST_F(FixedZone, LocalTimes) {
  EXPECT_EQ(FormatLocalMillis(1700000000123), "2023-11-14 22:13:20");
  EXPECT_EQ(FormatLocalSeconds(0), "1970-01-01 00:00:00");
  EXPECT_EQ(FormatLocalMillis(0), "-");  // unknown start time
  EXPECT_EQ(FormatLocalMillis(-5), "-");
  EXPECT_EQ(FormatLocalSeconds(INT64_MAX), "-");
  EXPECT_EQ(FormatLocalSeconds(INT64_MIN), "-");
}

TEST_F(FixedZone, ScanTableShowsEveryColumn) {
  protocol::ScanResponse r;
  r.Processes.emplace();
  protocol::ProcessInfo sshd{812,  "sshd",     "/usr/sbin/sshd -D", 0.04,
                             0.5f, "sleeping", 1700000000000,       std::nullopt};
  sshd.Connections.emplace();
  sshd.Connections->push_back(Conn(2, 1, "10.0.0.5", 22, "0.0.0.0", 0, "LISTEN"));
  sshd.Connections->push_back(Conn(10, 1, "10.0.0.5", 22, "::", 0, "LISTEN"));
  r.Processes->push_back(sshd);
  r.Processes->push_back(
      protocol::ProcessInfo{4242, "bash", "bash", 12.345, 1.25f, "running", 0, std::nullopt});

  std::vector<std::string> want = {
      " PID  NAME  CPU%  MEM%  STATE     STARTED              SOCKETS",
      " 812  sshd   0.0   0.5  sleeping  2023-11-14 22:13:20  tcp 10.0.0.5:22 LISTEN, tcp6 "
      "10.0.0.5:22 LISTEN",
      "4242  bash  12.3   1.2  running   -                    -",
  };
  EXPECT_EQ(ScanTable(r, 0), want);
  for (const std::string& line : ScanTable(r, 40)) EXPECT_LE(DisplayWidth(line), 40u) << line;

  EXPECT_EQ(ScanTable(protocol::ScanResponse{}, 0), std::vector<std::string>{"no process matched"});
}

TEST(Render, PingHeartbeatAndKeyValues) {
  EXPECT_EQ(PingLine("pong", std::chrono::microseconds(1234)), "pong (1.234ms)");
  EXPECT_EQ(KeyValueLines({{"hostname", "web-1"}, {"cpus", "8"}}),
            (std::vector<std::string>{"hostname: web-1", "cpus: 8"}));
  EXPECT_EQ(KeyValueLines({{"hostname", "evil\x1b]0;x\x07"}}),
            (std::vector<std::string>{"hostname: evil?]0;x?"}));
  std::string hb = HeartbeatLine(protocol::HeartbeatRequest{1700000000, "cli-client-1", 0});
  EXPECT_NE(hb.find("heartbeat from cli-client-1"), std::string::npos) << hb;
}

}  // namespace
}  // namespace hostagent::hostctl
