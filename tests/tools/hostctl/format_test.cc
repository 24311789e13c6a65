#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "pkg/json/encodable.h"
#include "tools/hostctl/show/answer_rows.h"
#include "tools/hostctl/show/render.h"
#include "tools/hostctl/show/table.h"
#include "tools/hostctl/show/text.h"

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

// The local clock of the tables' short start times: 2023-11-14 23:00:00 UTC.
constexpr int64_t kNow = 1700002800;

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

  // A cut line ends in a marker, so that nothing goes missing unseen.
  std::vector<std::string> cut = RenderTable(cols, rows, 9);
  ASSERT_EQ(cut.size(), 4u);
  EXPECT_EQ(cut[0], "  PID  N\xE2\x80\xA6");
  EXPECT_EQ(cut[2], "12345  s\xE2\x80\xA6");
  EXPECT_EQ(cut[3], "   77  \xC3\xA9\xE2\x80\xA6");                 // never cuts a character in two
  EXPECT_EQ(RenderTable(cols, rows, 18)[1], "    1  init  first");  // fits exactly: no marker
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

// Text a terminal would act on or hide is replaced; the rest is measured in the columns a
// terminal gives it, so that tables with such text still line up.
TEST(Text, TrickyStringsSanitizedAndMeasuredInColumns) {
  struct Case {
    std::string name;
    std::string in;
    std::string shown;  // Sanitize(in)
    size_t width;       // DisplayWidth(shown)
  };
  const Case cases[] = {
      {"ascii", "sshd", "sshd", 4},
      {"wide CJK", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87", 4},
      {"hangul syllable", "\xED\x95\x9C", "\xED\x95\x9C", 2},
      {"full-width digit", "\xEF\xBC\x91", "\xEF\xBC\x91", 2},
      {"emoji", "\xF0\x9F\x94\xA5x", "\xF0\x9F\x94\xA5x", 3},
      {"combining acute", "e\xCC\x81", "e\xCC\x81", 1},
      {"variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\xEF\xB8\x8F", 1},
      {"zero-width space",
       "a\xE2\x80\x8B"
       "b",
       "a?b", 3},
      {"zero-width joiner",
       "a\xE2\x80\x8D"
       "b",
       "a?b", 3},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       "a?b", 3},
      {"paragraph separator",
       "a\xE2\x80\xA9"
       "b",
       "a?b", 3},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "ab",
       "?ab", 3},
      {"right-to-left override",
       "a\xE2\x80\xAE"
       "b",
       "a?b", 3},
      {"escape sequence", "\x1b]0;title\x07", "?]0;title?", 10},
      {"C1 CSI",
       "\xC2\x9B"
       "2J",
       "?2J", 3},
      {"invalid UTF-8", "a\xFF", "a?", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.shown) << c.name;
    EXPECT_EQ(DisplayWidth(c.shown), c.width) << c.name;
  }
  // Cutting never splits a wide character or leaves a mark without its letter.
  EXPECT_EQ(TruncateToWidth("\xE4\xB8\xAD\xE6\x96\x87", 3), "\xE4\xB8\xAD");
  EXPECT_EQ(TruncateToWidth("e\xCC\x81x", 1), "e\xCC\x81");
  EXPECT_EQ(ElideMiddle("[fd12:3456:789a::1]:65535", 12), "[fd12\xE2\x80\xA6:65535");
  EXPECT_EQ(ElideMiddle("short", 12), "short");
  EXPECT_EQ(DisplayWidth(ElideMiddle("\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87", 5)), 5u);
  // A character wider than the room still folds onto a line of its own.
  EXPECT_EQ(FoldToWidth("\xE4\xB8\xAD\xE6\x96\x87", 1, 0, 0).size(), 2u);
}

TEST(RenderTable, WideAndCombiningCharactersKeepColumnsAligned) {
  std::vector<Column> cols = {{"NAME", false}, {"PID", true}};
  std::vector<std::vector<std::string>> rows = {
      {"\xE6\x9C\x8D\xE5\x8A\xA1", "1"},  // two wide characters: 4 columns
      {"cafe\xCC\x81", "22"},             // a combining mark: 4 columns
      {"\xF0\x9F\x94\xA5", "333"},        // an emoji: 2 columns
      {"ab", "4444"},
  };
  std::vector<std::string> lines = RenderTable(cols, rows, 0);
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_EQ(DisplayWidth(line), 10u) << line;
}

TEST_F(FixedZone, LocalTimes) {
  EXPECT_EQ(FormatLocalMillis(1700000000123), "2023-11-14 22:13:20");
  EXPECT_EQ(FormatLocalSeconds(0), "1970-01-01 00:00:00");
  EXPECT_EQ(FormatLocalMillis(0), "-");  // unknown start time
  EXPECT_EQ(FormatLocalMillis(-5), "-");
  EXPECT_EQ(FormatLocalSeconds(INT64_MAX), "-");
  EXPECT_EQ(FormatLocalSeconds(INT64_MIN), "-");
  // The short form: the time on the same day, the date in the same year, else the year.
  EXPECT_EQ(FormatShortLocalMillis(1700000000123, kNow), "22:13");
  EXPECT_EQ(FormatShortLocalMillis(1690000000000, kNow), "Jul22");
  EXPECT_EQ(FormatShortLocalMillis(1600000000000, kNow), "2020");
  EXPECT_EQ(FormatShortLocalMillis(0, kNow), "-");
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

  // One socket a line: the process's first beside it, the others below with its PID and NAME
  // repeated, so that each line found by grep names its process.
  std::vector<std::string> want = {
      " PID  NAME  CPU%  MEM%  STATE     STARTED              SOCKETS",
      " 812  sshd   0.0   0.5  sleeping  2023-11-14 22:13:20  tcp 10.0.0.5:22 LISTEN",
      " 812  sshd                                             tcp6 10.0.0.5:22 LISTEN",
      "4242  bash  12.3   1.2  running   -                    -",
  };
  EXPECT_EQ(ScanTable(r, 0, kNow), want);
  for (const std::string& line : ScanTable(r, 40, kNow)) EXPECT_LE(DisplayWidth(line), 40u) << line;

  EXPECT_EQ(ScanTable(protocol::ScanResponse{}, 0, kNow),
            std::vector<std::string>{"no process matched"});
}

protocol::ProcessInfo Proc(int32_t pid, std::string name, std::string cmdline,
                           std::vector<protocol::ConnectionInfo> conns) {
  protocol::ProcessInfo p{pid,  std::move(name), std::move(cmdline), 0.5,
                          1.5f, "sleeping",      1700000000000,      std::nullopt};
  if (!conns.empty()) p.Connections = std::move(conns);
  return p;
}

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n') out += c;
  }
  return out;
}

// Whatever the width, every line fits it, every socket can be read in full (on its own line,
// or folded over several), and a line cut short says so.
TEST_F(FixedZone, ScanTableKeepsEverySocketAtAnyWidth) {
  const auto established = Conn(2, 1, "10.0.0.5", 43210, "127.0.0.1", 7078, "ESTABLISHED");
  const auto longV6 = Conn(10, 1, "fd12:3456:789a:1:2:3:4:5", 443,
                           "fd12:3456:789a:ffff:ffff:ffff:ffff:ffff", 65535, "ESTABLISHED");
  std::vector<protocol::ConnectionInfo> many;
  for (uint32_t port = 8000; port < 8012; port++) {
    many.push_back(Conn(2, 1, "0.0.0.0", port, "0.0.0.0", 0, "LISTEN"));
  }
  many.push_back(Conn(1, 1, "/run/a-rather-long-socket-path/of/some/daemon.sock", 0, "", 0, ""));
  many.push_back(longV6);

  struct Case {
    std::string name;
    std::vector<protocol::ProcessInfo> procs;
  };
  const Case cases[] = {
      {"no sockets", {Proc(1, "init", "/sbin/init", {})}},
      {"one socket", {Proc(3829101, "hostagent", "hostagent -server x", {established})}},
      {"many sockets", {Proc(812, "sshd", "sshd", many), Proc(4242, "bash", "bash", {})}},
      {"long command line",
       {Proc(77, "java", "java -jar " + std::string(500, 'x'), {established, longV6})}},
      {"long name", {Proc(78, std::string(90, 'n'), "n", {established})}},
  };
  for (const Case& tc : cases) {
    protocol::ScanResponse r;
    r.Processes = tc.procs;
    // The same processes streamed among several agents' answers, beside an agent that did
    // not answer.
    const std::vector<PickedAgent> picked = {{"1", "web1.example", "web1.example", "10.0.0.1:1"},
                                             {"2", "db2", "db2", "10.0.0.2:1"}};
    const std::string result = json::Marshal(json::Encodable::Of(r)).value;
    auto merge = [&](size_t width) {
      auto layout = ScanLayout(picked, width, kNow);
      std::vector<std::string> lines = layout->Header();
      for (const AgentAnswer& a :
           {AgentAnswer{picked[0], result, {}, std::nullopt, ""},
            AgentAnswer{picked[1], std::nullopt, {}, std::nullopt, "no answer within 5s"}}) {
        for (std::string& line : layout->Rows(a).lines) lines.push_back(std::move(line));
      }
      return lines;
    };
    for (size_t width : {size_t(0), size_t(120), size_t(80), size_t(40), size_t(12)}) {
      for (bool merged : {false, true}) {
        std::vector<std::string> lines = merged ? merge(width) : ScanTable(r, width, kNow);
        std::string all;
        for (const std::string& line : lines) {
          all += line + "\n";
          if (width > 0) {
            EXPECT_LE(DisplayWidth(line), width)
                << tc.name << (merged ? " (merged)" : "") << " @" << width << ": " << line;
          }
        }
        const std::string flat = WithoutBlanks(all);
        for (const protocol::ProcessInfo& p : tc.procs) {
          // A merged table of 12 columns has no room beyond its HOST column.
          if (!(merged && width == 12)) {
            EXPECT_NE(all.find(std::to_string(p.PID)), std::string::npos)
                << tc.name << (merged ? " (merged)" : "") << " @" << width << "\n"
                << all;
          }
          EXPECT_EQ(all.find("xxxx"), std::string::npos) << "the command line is not a column";
          for (const auto& c : p.Connections.value_or(std::vector<protocol::ConnectionInfo>{})) {
            EXPECT_NE(flat.find(WithoutBlanks(SocketSummary(c))), std::string::npos)
                << tc.name << (merged ? " (merged)" : "") << " @" << width << ": "
                << SocketSummary(c) << " lost from\n"
                << all;
          }
        }
        if (width == 0) {
          for (const std::string& line : lines) {
            EXPECT_EQ(line.find("\xE2\x80\xA6"), std::string::npos) << tc.name << ": " << line;
          }
        }
      }
    }
  }
}

// Where the sockets do not fit beside their process, the process shows how many it holds and
// each is listed on lines of its own below it.
TEST_F(FixedZone, ScanTableListsSocketsBelowWhenTooNarrow) {
  protocol::ScanResponse r;
  r.Processes.emplace();
  r.Processes->push_back(
      Proc(3829101, "hostagent", "hostagent",
           {Conn(2, 1, "10.0.0.5", 43210, "127.0.0.1", 7078, "ESTABLISHED"),
            Conn(10, 1, "fd12:3456:789a:1:2:3:4:5", 443, "fd12:3456:789a:ffff:ffff:ffff:ffff:ffff",
                 65535, "ESTABLISHED")}));
  r.Processes->push_back(Proc(1, "init", "/sbin/init", {}));
  // Each socket after its PID and NAME, folded where it is too long.
  std::vector<std::string> want = {
      "    PID  NAME       CPU%  MEM%  STATE     STARTED              SOCKETS",
      "3829101  hostagent   0.5   1.5  sleeping  2023-11-14 22:13:20  2",
      "3829101  hostagent  tcp 10.0.0.5:43210->127.0.0.1:7078 ESTABLISHED",
      "3829101  hostagent  tcp6",
      "                      [fd12:3456:789a:1:2:3:4:5]:443->[fd12:3456:789a:ffff:ffff:ffff:ffff:",
      "                      ffff]:65535 ESTABLISHED",
      "      1  init        0.5   1.5  sleeping  2023-11-14 22:13:20  -",
  };
  EXPECT_EQ(ScanTable(r, 90, kNow), want);

  // At 60 columns a row with its count fits only with the short start time.
  std::vector<std::string> sixty = ScanTable(r, 60, kNow);
  ASSERT_GE(sixty.size(), 2u);
  EXPECT_EQ(sixty[0], "    PID  NAME       CPU%  MEM%  STATE     STARTED  SOCKETS");
  EXPECT_EQ(sixty[1], "3829101  hostagent   0.5   1.5  sleeping  22:13    2");

  // Beside the process once the terminal is wide enough for the longest socket.
  std::vector<std::string> wide = ScanTable(r, 160, kNow);
  ASSERT_EQ(wide.size(), 4u);
  EXPECT_EQ(wide[1],
            "3829101  hostagent   0.5   1.5  sleeping  2023-11-14 22:13:20  tcp "
            "10.0.0.5:43210->127.0.0.1:7078 ESTABLISHED");
}

// The one-shot table and the one streamed through a serve fit a narrow terminal by one rule:
// STARTED short, then NAME narrowed; PID, HOST and the count whole, and every socket's line led
// by its process's cells.
TEST_F(FixedZone, OneShotAndStreamedScanTablesGiveWayAlike) {
  protocol::ScanResponse r;
  r.Processes = {Proc(4194301, std::string(40, 'n'), "n",
                      {Conn(2, 1, "192.0.2.2", 28102, "0.0.0.0", 0, "LISTEN"),
                       Conn(1, 1, "/run/helper.sock", 0, "", 0, "")})};
  (*r.Processes)[0].Status = "sleep";
  const std::string result = json::Marshal(json::Encodable::Of(r)).value;
  const std::vector<PickedAgent> picked = {{"1", "ab", "ab", "10.0.0.1:1"}};
  for (size_t width : {size_t(60), size_t(80)}) {
    auto layout = ScanLayout(picked, width, kNow);
    std::vector<std::string> streamed = layout->Header();
    for (std::string& line : layout->Rows({picked[0], result, {}, std::nullopt, ""}).lines) {
      streamed.push_back(std::move(line));
    }
    for (const std::vector<std::string>& lines : {streamed, ScanTable(r, width, kNow)}) {
      std::string all;
      for (const std::string& line : lines) all += line + "\n";
      SCOPED_TRACE(std::to_string(width) + ":\n" + all);
      ASSERT_EQ(lines.size(), 4u);
      for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), width);
      EXPECT_EQ(lines[0].substr(lines[0].rfind("STARTED")), "STARTED  SOCKETS");
      // The row: its pid, a name that gave way, the short start and the count.
      const size_t pid = lines[1].find("4194301  n");
      ASSERT_NE(pid, std::string::npos);
      EXPECT_NE(lines[1].find("\xE2\x80\xA6"), std::string::npos);
      EXPECT_EQ(lines[1].substr(lines[1].size() - 10), "22:13    2");
      // Each socket after the row's leading cells, as they stand in the row.
      const std::string lead = lines[1].substr(0, lines[1].find(' ', pid + 10));
      EXPECT_EQ(lines[2], lead + "  tcp 192.0.2.2:28102 LISTEN");
      EXPECT_EQ(lines[3], lead + "  unix /run/helper.sock");
    }
  }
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
