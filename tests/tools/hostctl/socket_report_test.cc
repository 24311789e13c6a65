// What sockets and who-listens show: a row per socket and holder that names its host and
// process, sorted by host and port; JSON lines per socket; layouts that keep the identifying
// columns whole on narrow terminals; and text from agents that cannot forge a row.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pkg/json/value.h"
#include "tools/hostctl/show/socket_report.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

// Checks the socket report from end to end: small builders assemble the JSON an agent would send,
// Show passes the answers through a report, and the tests compare the lines it wrote. Answers are
// added one by one and Finish comes last, since the table is sorted across hosts and sized to its
// content. A failed or unreadable answer takes part as a row of its own host. The same answers can
// also be shown as JSON lines, with one object per socket instead of one row per holder.
const PickedAgent kWeb{"id-web", "web", "web", "10.0.0.1:4000"};
const PickedAgent kDB{"id-db", "db", "db", "10.0.0.2:4000"};

// Joins ready-made JSON objects with commas; an empty vector gives a valid empty list.
std::string Listing(const std::vector<std::string>& sockets) {
  std::string out = R"({"sockets":[)";
  for (size_t i = 0; i < sockets.size(); i++) out += (i ? "," : "") + sockets[i];
  return out + "]}";
}

// The arguments are pasted in without escaping, and holders is the inside of the array, without
// brackets. The inode is 1000 plus the local port, so port 80 gives the 1080 that the JSON test
// expects.
std::string Inet(const std::string& proto, const std::string& lip, int lport,
                 const std::string& rip, int rport, const std::string& state,
                 const std::string& holders) {
  return R"({"netns":4026531840,"proto":")" + proto + R"(","type":"stream","local":{"ip":")" + lip +
         R"(","port":)" + std::to_string(lport) + R"(},"remote":{"ip":")" + rip + R"(","port":)" +
         std::to_string(rport) + R"(},"path":"","state":")" + state + R"(","inode":)" +
         std::to_string(1000 + lport) + R"(,"holders":[)" + holders + "]}";
}

std::string Unix(const std::string& pathJSON, const std::string& holders) {
  return R"({"netns":4026531840,"proto":"unix","type":"stream","local":{"ip":"","port":0},)"
         R"("remote":{"ip":"","port":0},"path":)" +
         pathJSON + R"(,"state":"LISTEN","inode":7,"holders":[)" + holders + "]}";
}

const std::string kSSHD = R"({"pid":812,"name":"sshd","fd":3})";
const std::string kNginx = R"({"pid":900,"name":"nginx","fd":6},{"pid":901,"name":"nginx","fd":6})";

struct Shown {
  std::vector<std::string> lines;
  bool matched = false;
};

// matched() is read after Finish, when all answers are in. The output is split at real newlines,
// so a newline that slipped through from an agent would show up as an extra line.
Shown Show(const std::vector<AgentAnswer>& answers, bool json, size_t width) {
  std::ostringstream out;
  SocketReport report(json, width, out);
  for (const AgentAnswer& a : answers) report.Add(a);
  report.Finish();
  Shown s{{}, report.matched()};
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) s.lines.push_back(line);
  return s;
}

AgentAnswer Answer(const PickedAgent& p, std::string result) {
  return {p, std::move(result), {}, std::nullopt, ""};
}

TEST(SocketReport, ARowPerSocketAndHolderSortedByHostThenPort) {
  const std::string web = Listing({
      Inet("tcp", "0.0.0.0", 443, "0.0.0.0", 0, "LISTEN", kNginx),
      Inet("tcp6", "::1", 22, "::", 0, "LISTEN", kSSHD),
      Unix(R"("/run/web.sock")", ""),
      Inet("tcp", "127.0.0.1", 5432, "127.0.0.1", 41000, "TIME_WAIT", ""),
  });
  const std::string db = Listing({Inet("udp", "0.0.0.0", 53, "0.0.0.0", 0, "NONE", kSSHD)});
  Shown s = Show({Answer(kWeb, web), Answer(kDB, db)}, false, 0);
  // db comes first although it answered last. Within web the ports run 22, 443, 5432, with the
  // unix socket after them. The two nginx holders make two rows, a socket without a holder shows
  // dashes, and a remote port of 0 is printed as "*".
  const std::vector<std::string> want = {
      "HOST  PID  NAME   PROTO  LOCAL           REMOTE           STATE",
      "db    812  sshd   udp    0.0.0.0:53      0.0.0.0:*        NONE",
      "web   812  sshd   tcp6   [::1]:22        [::]:*           LISTEN",
      "web   900  nginx  tcp    0.0.0.0:443     0.0.0.0:*        LISTEN",
      "web   901  nginx  tcp    0.0.0.0:443     0.0.0.0:*        LISTEN",
      "web     -  -      tcp    127.0.0.1:5432  127.0.0.1:41000  TIME_WAIT",
      "web     -  -      unix   /run/web.sock   -                LISTEN",
  };
  EXPECT_EQ(s.lines, want);
  EXPECT_TRUE(s.matched);

  // An empty list and a null one mean the same, and the notice then replaces the header too.
  Shown none =
      Show({Answer(kWeb, R"({"sockets":[]})"), Answer(kDB, R"({"sockets":null})")}, false, 0);
  EXPECT_EQ(none.lines, std::vector<std::string>{"no socket matched"});
  EXPECT_FALSE(none.matched);
}

TEST(SocketReport, AFailedAgentIsARowOfItsHostAndAnUnreadableResultIsReported) {
  AgentAnswer failed{kDB, std::nullopt, {}, -32601, "method not found: socket.list"};
  std::ostringstream out;
  SocketReport report(false, 0, out);
  EXPECT_TRUE(report.Add(failed));
  // Port 70000 is above 65535, the largest a port can be. The whole answer is refused, and the
  // message gives the path to the bad member.
  EXPECT_FALSE(report.Add(Answer(kWeb, R"({"sockets":[{"local":{"port":70000}}]})")));
  report.Finish();
  // Neither a failure nor an unreadable answer counts as a match.
  EXPECT_FALSE(report.matched());
  const std::string text = out.str();
  // The leading newline in the searched text proves that the row starts its line with the host;
  // the message begins where the PID column would.
  EXPECT_NE(text.find("\ndb    error -32601: method not found: socket.list\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nweb   unexpected answer from the agent: sockets[0].local.port"),
            std::string::npos)
      << text;
}

TEST(SocketReport, JSONLinesCarryTheHostAndEverySocketMember) {
  const std::string web = Listing({Inet("tcp", "0.0.0.0", 443, "0.0.0.0", 0, "LISTEN", kNginx),
                                   Inet("tcp", "0.0.0.0", 80, "0.0.0.0", 0, "LISTEN", "")});
  AgentAnswer failed{kDB, std::nullopt, {}, std::nullopt, "no answer within 1s"};
  // The width of 40 must have no effect here, as a JSON line cut to the terminal could not be
  // parsed.
  Shown s = Show({Answer(kWeb, web), failed}, true, 40);
  ASSERT_EQ(s.lines.size(), 3u);
  // Port order within the host; every line is a whole object naming the agent.
  EXPECT_EQ(s.lines[0],
            R"({"id":"id-web","agent":"web","address":"10.0.0.1:4000","netns":4026531840,)"
            R"("proto":"tcp","type":"stream","local":{"ip":"0.0.0.0","port":80},)"
            R"("remote":{"ip":"0.0.0.0","port":0},"path":"","state":"LISTEN","inode":1080,)"
            R"("holders":[]})");
  auto second = json::Document::Parse(s.lines[1]);
  ASSERT_TRUE(second.ok());
  // Both holders stay in one object, so a socket is one line here where the table would give it
  // two rows.
  EXPECT_EQ(second.value->root().Find("holders")->items.size(), 2u);
  EXPECT_EQ(s.lines[2], R"({"id":"id-db","agent":"db","address":"10.0.0.2:4000",)"
                        R"("error":{"message":"no answer within 1s"}})");
}

// Names, paths and host names come from agents: none of them can start a line, move the cursor
// or hide a character, so every socket stays on its own row.
TEST(SocketReport, TextFromTheAgentCannotForgeARow) {
  const PickedAgent evil{"id\x1b[2J", "evil\xe2\x80\x8bhost", "evil\xe2\x80\x8bhost", "x:1"};
  // The first path tries to fake a second row with a newline and a tab; the second carries an
  // escape sequence and a line separator, and its process name a right-to-left override.
  const std::string forged = Listing({
      Unix(R"("@name\nweb   1  sshd   tcp   0.0.0.0:22\tLISTEN")", kSSHD),
      Unix(R"("/tmp/\u001b[31mred\u2028x")", R"({"pid":5,"name":"a\u202eb","fd":1})"),
  });
  for (bool json : {false, true}) {
    Shown s = Show({Answer(evil, forged)}, json, 0);
    // Two sockets with one holder each: two JSON lines, or a header and two rows. A higher count
    // would mean that a forged row got through.
    ASSERT_EQ(s.lines.size(), json ? 2u : 3u) << json;
    for (const std::string& line : s.lines) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_EQ(line.find('\t'), std::string::npos) << line;
      // The three byte sequences are U+200B, a zero width space, U+2028, a line separator, and
      // U+202E, the right-to-left override.
      EXPECT_EQ(line.find("\xe2\x80\x8b"), std::string::npos) << line;
      EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
      EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
    }
    if (!json) {
      EXPECT_EQ(s.lines[1].rfind("evil?host  812  sshd  unix   @name?web   1  sshd", 0), 0u)
          << s.lines[1];
      EXPECT_NE(s.lines[2].find("/tmp/?[31mred?x"), std::string::npos) << s.lines[2];
      EXPECT_NE(s.lines[2].find("a?b"), std::string::npos) << s.lines[2];
    } else {
      // JSON keeps the value by escaping the character, whereas the table replaces it with "?",
      // from which the original cannot be recovered.
      EXPECT_EQ(s.lines[0].rfind(R"({"id":"id\u001b[2J","agent":"evil\u200bhost")", 0), 0u)
          << s.lines[0];
    }
  }
}

// At each width every row keeps HOST, PID, LOCAL and STATE whole: REMOTE, then NAME, give way.
TEST(SocketReport, NarrowTerminalsNarrowRemoteAndNameFirst) {
  const PickedAgent host{"id", "build-server-07.example", "build-server-07.example", "a:1"};
  const std::string sockets = Listing({
      Inet("tcp6", "fd12:3456:789a:1:2:3:4:5", 443, "fd12:3456:789a:ffff:ffff:ffff:ffff:ffff",
           65535, "ESTABLISHED", R"({"pid":4194304,"name":"java-long-name","fd":9})"),
      Inet("tcp", "127.0.0.1", 27556, "0.0.0.0", 0, "LISTEN", kSSHD),
  });
  struct Case {
    size_t width;
    bool fits;  // every line within the width
  };
  // Unshortened, the first row takes 149 columns, 47 of them for REMOTE, so at 120 there is enough
  // to cut. At 80 the four columns kept whole take 23 + 7 + 30 + 11 = 71, and the gaps of two
  // between seven columns add 12: 83 is already too wide, so the row may run over.
  const Case cases[] = {{120, true}, {80, false}, {60, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Shown s = Show({Answer(host, sockets)}, false, c.width);
    ASSERT_EQ(s.lines.size(), 3u);
    for (const std::string& whole :
         {std::string("build-server-07.example"), std::string("4194304"),
          std::string("[fd12:3456:789a:1:2:3:4:5]:443"), std::string("ESTABLISHED")}) {
      EXPECT_NE(s.lines[1].find(whole), std::string::npos) << s.lines[1];
    }
    EXPECT_NE(s.lines[2].find("127.0.0.1:27556"), std::string::npos) << s.lines[2];
    EXPECT_NE(s.lines[2].find("LISTEN"), std::string::npos) << s.lines[2];
    // Columns still line up: STATE starts at the same column on every line.
    const size_t state = DisplayWidth(s.lines[0].substr(0, s.lines[0].find("STATE")));
    // Positions are compared as display widths because an ellipsis before STATE takes three bytes
    // but one column. Row 1 is the established connection, as port 443 sorts before 27556.
    for (size_t i = 1; i < s.lines.size(); i++) {
      const std::string& l = s.lines[i];
      const size_t at = l.find(i == 2 ? "LISTEN" : "ESTABLISHED");
      EXPECT_EQ(DisplayWidth(l.substr(0, at)), state) << l;
      if (c.fits && c.width > 0) {
        EXPECT_LE(DisplayWidth(l), c.width) << l;
      }
    }
    // Only the unlimited width shows the name in full; at the others the 149 columns do not fit,
    // so an ellipsis must appear.
    if (c.width == 0) {
      EXPECT_NE(s.lines[1].find("java-long-name"), std::string::npos);
      EXPECT_EQ(s.lines[1].find("\xE2\x80\xA6"), std::string::npos);
    } else {
      EXPECT_NE(s.lines[1].find("\xE2\x80\xA6"), std::string::npos) << s.lines[1];
    }
  }
}

}  // namespace
}  // namespace hostagent::hostctl
