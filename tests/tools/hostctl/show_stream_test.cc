// What the console shows of a serve's agents and of their streamed answers: rows that line up
// though printed one at a time, the JSON lines, the agents table with its ages, and JSON from an
// agent made fit for one terminal line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/json/value.h"
#include "tools/hostctl/show/age.h"
#include "tools/hostctl/show/agent_list.h"
#include "tools/hostctl/show/answer_rows.h"
#include "tools/hostctl/show/json_text.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

using namespace std::chrono_literals;

// Pins the exact text shown for agents and their answers, by feeding hand-built values to the
// layouts, the agents table and the JSON line functions. A layout is made from the picked agents
// before an answer exists, gives its header, then turns one answer at a time into rows, so its
// widths must suit agents that have not answered yet. The agents table and its JSON lines take a
// fixed clock instead, which keeps the expected ages stable. Throughout, a width of 0 means no
// terminal limit. These two agents differ in name and address length, so a misaligned column
// shows.
const std::vector<PickedAgent> kPicked = {
    {"id-a", "a", "a", "10.0.0.1:5000"},
    {"id-long", "a-much-longer-name", "a-much-longer-name", "[fd00::17]:41234"},
};

// The result is raw JSON text, so the inner quotes belong to it; the 1500us is what a ping row
// prints as 1.5ms.
AgentAnswer Pong(const PickedAgent& p) {
  return {p, "\"pong\"", 1500us, std::nullopt, ""};
}

// An answer without a result. With a code it is shown as an error the agent returned, "error 7:
// ..."; without one the problem text stands alone, as for a timeout.
AgentAnswer Failed(const PickedAgent& p, std::optional<int64_t> code, std::string problem) {
  return {p, std::nullopt, {}, code, std::move(problem)};
}

// The scan layout against a fixed local clock.
std::unique_ptr<AnswerLayout> ScanAt(const std::vector<PickedAgent>& picked, size_t width) {
  // Fixing the clock here also leaves ScanAt with the same signature as PingLayout and
  // OSInfoLayout, which the loop over all three needs to deduce one pointer type.
  return ScanLayout(picked, width, 1700000000);
}

// Where each column of a header starts, by the position of its name.
size_t ColumnAt(const std::string& header, const std::string& name) {
  // The byte offset equals the column because the header names and their padding are plain ASCII;
  // a missing name gives npos.
  return header.find(name);
}

TEST(AnswerLayout, RowsPrintedOneAtATimeLineUpUnderTheHeader) {
  auto ping = PingLayout(kPicked, 0);
  const std::string header = ping->Header().at(0);
  // HOST is 18 wide for "a-much-longer-name" and ADDRESS 16 for "[fd00::17]:41234". With a gap of
  // two after each, ADDRESS starts at column 20 and ANSWER at 38.
  EXPECT_EQ(header, "HOST                ADDRESS           ANSWER");
  // The longer agent answers last; the first row is already laid out for it.
  ShownAnswer first = ping->Rows(Pong(kPicked[0]));
  ShownAnswer second =
      ping->Rows(Failed(kPicked[1], std::nullopt, "no answer to \"ping\" within 10s"));
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.lines[0], "a                   10.0.0.1:5000     pong (1.5ms)");
  EXPECT_EQ(second.lines[0].find("no answer"), ColumnAt(header, "ANSWER")) << second.lines[0];
  EXPECT_TRUE(second.ok) << "a failure is a row, not an unreadable result";

  ShownAnswer rpcError = ping->Rows(Failed(kPicked[0], -32601, "method not found: ping"));
  EXPECT_NE(rpcError.lines[0].find("error -32601: method not found: ping"), std::string::npos);
  // Valid JSON, but not the string a ping answers with: that turns ok to false, while the failed
  // calls above leave it true.
  ShownAnswer unreadable = ping->Rows({kPicked[0], "{\"x\":1}", {}, std::nullopt, ""});
  EXPECT_FALSE(unreadable.ok);

  auto os = OSInfoLayout(kPicked, 0);
  EXPECT_EQ(os->Header().at(0), "HOST                ADDRESS           OS     ARCH   CPUS");
  AgentAnswer info{
      kPicked[0], R"({"hostname":"a","os":"linux","arch":"amd64","cpus":4})", {}, std::nullopt, ""};
  // CPUS is right-aligned under its four-letter title, hence five spaces before the 4: two of gap
  // and three of padding.
  EXPECT_EQ(os->Rows(info).lines.at(0), "a                   10.0.0.1:5000     linux  amd64     4");
}

TEST(AnswerLayout, ScanRowsPerHostAndTheTerminalWidthKept) {
  // The first process has a seven-digit pid, the longer state and a listening socket; the second
  // has a one-digit pid, a shorter state and no connections, so its row shows whether the padding
  // holds.
  const std::string scan =
      R"({"processes":[{"pid":4194304,"name":"postgres","cmdline":"x",)"
      R"("cpu_percent":12.5,"memory_percent":1,"status":"running","create_time":0,)"
      R"("connections":[{"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.0.0.5","port":5432},)"
      R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"}]},)"
      R"({"pid":7,"name":"sh","cmdline":"sh","cpu_percent":0,"memory_percent":0,)"
      R"("status":"sleep","create_time":0,"connections":[]}]})";
  for (size_t width : {size_t{0}, size_t{80}, size_t{60}}) {
    SCOPED_TRACE(width);
    auto layout = ScanAt(kPicked, width);
    const std::string header = layout->Header().at(0);
    EXPECT_EQ(header.rfind("HOST", 0), 0u);
    ShownAnswer rows = layout->Rows({kPicked[1], scan, {}, std::nullopt, ""});
    ASSERT_GE(rows.lines.size(), 2u);
    EXPECT_TRUE(rows.ok);
    EXPECT_EQ(rows.lines[0].rfind("a-much-longer-name", 0), 0u) << rows.lines[0];
    // A null process list is a readable, empty result. The host still gets a row, so it does not
    // vanish from the scan.
    const std::string none =
        layout->Rows({kPicked[0], R"({"processes":null})", {}, std::nullopt, ""}).lines.at(0);
    // The message starts at the left edge of the PID column. That column is seven wide, enough for
    // 4194304, and its three-letter title is right-aligned, so the edge lies four columns before
    // "PID".
    EXPECT_EQ(none.find("no process matched"), ColumnAt(header, "PID") - 4) << none;
    for (const std::string& line : rows.lines) {
      // Without a limit the line is compared with its own byte length, which its display width
      // does not exceed.
      EXPECT_LE(DisplayWidth(line), width > 0 ? width : line.size()) << line;
    }
    if (width == 0) {
      // The state column is as wide as "running", so the next row's start lines up.
      EXPECT_EQ(rows.lines[0].find("1970"), std::string::npos);
      EXPECT_EQ(rows.lines[0].find("tcp 10.0.0.5:5432 LISTEN"), ColumnAt(header, "SOCKETS"));
      // The search starts after "sleep" so that a dash earlier in the row, such as one in a host
      // name, is not taken for the start time. A create_time of 0 is expected as that dash, not as
      // a date in 1970.
      EXPECT_EQ(rows.lines[1].find('-', rows.lines[1].find("sleep") + 5),
                ColumnAt(header, "STARTED"));
    }
  }
}

// Beside an ADDRESS column a host is its name (its id without one); the scan table, which has
// none, takes the label that tells two agents of one name apart.
TEST(AnswerLayout, HostIsTheNameBesideAnAddressAndTheLabelInTheScanTable) {
  const std::vector<PickedAgent> twins = {{"id-1", "web", "web (10.0.0.1:1)", "10.0.0.1:1"},
                                          {"id-2", "web", "web (10.0.0.2:1)", "10.0.0.2:1"},
                                          {"id-3", "", "id-3", "10.0.0.3:1"}};
  for (size_t i = 0; i < twins.size(); i++) {
    const std::string host = i < 2 ? "web " : "id-3";  // as wide as the widest
    // rfind with position 0 matches only at the start of the string, so this is a prefix test:
    // nothing may stand before the host.
    EXPECT_EQ(PingLayout(twins, 0)->Rows(Pong(twins[i])).lines.at(0).rfind(host + "  10.0.0.", 0),
              0u);
    const std::string scanRow =
        ScanAt(twins, 0)->Rows({twins[i], R"({"processes":[]})", {}, std::nullopt, ""}).lines.at(0);
    EXPECT_EQ(scanRow.rfind(twins[i].label + " ", 0), 0u) << scanRow;
  }
}

// A problem stands in its agent's one row, sanitized, and is cut to the terminal as the rest.
TEST(AnswerLayout, AProblemIsOneRowCutToTheWidth) {
  // Only the escape byte is replaced by "?"; the "[2J" behind it is ordinary text without that
  // byte and stays.
  const AgentAnswer bad = Failed(kPicked[1], std::nullopt, "bad\x1b[2Jnews and more text");
  for (auto* make : {PingLayout, OSInfoLayout, ScanAt}) {
    std::vector<std::string> rows = make(kPicked, 0)->Rows(bad).lines;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("a-much-longer-name  "), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("bad?[2Jnews and more text"), std::string::npos) << rows[0];
    const std::string cut = make(kPicked, 30)->Rows(bad).lines.at(0);
    // The ellipsis is three bytes in UTF-8 but one column wide, so the width is measured in
    // columns here while the check below compares the last three bytes.
    EXPECT_EQ(DisplayWidth(cut), 30u) << cut;
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6") << cut;
  }
}

TEST(AnswerLayout, CallLinesAndJSONLinesHaveOneShapeForResultsAndFailures) {
  // Call lines share no columns: each one carries its agent's name and address itself, so there is
  // no header to line up with.
  auto call = CallLayout(kPicked, 0);
  EXPECT_TRUE(call->Header().empty());
  EXPECT_EQ(call->Rows({kPicked[0], "{ \"a\" :\n [1, 2] }", {}, std::nullopt, ""}).lines.at(0),
            R"(a (10.0.0.1:5000): {"a":[1,2]})");
  EXPECT_EQ(call->Rows(Failed(kPicked[1], 7, "bad\x1b[2J")).lines.at(0),
            "a-much-longer-name ([fd00::17]:41234): error 7: bad?[2J");

  struct Case {
    AgentAnswer answer;
    std::string line;
  };
  // The time taken is left out of the JSON: the pong's 1500us has no member in the expected line.
  // An error has a code member only when the answer has a code, so a timeout carries just its
  // message.
  const Case cases[] = {
      {Pong(kPicked[0]), R"({"id":"id-a","agent":"a","address":"10.0.0.1:5000","result":"pong"})"},
      {Failed(kPicked[0], -32601, "method not found"),
       R"({"id":"id-a","agent":"a","address":"10.0.0.1:5000",)"
       R"("error":{"code":-32601,"message":"method not found"}})"},
      {Failed(kPicked[0], std::nullopt, "no answer to \"ping\" within 10s"),
       R"({"id":"id-a","agent":"a","address":"10.0.0.1:5000",)"
       R"("error":{"message":"no answer to \"ping\" within 10s"}})"},
      // A pretty-printed result still makes one line.
      {{kPicked[0], "[\n  1,\n  2\n]", {}, std::nullopt, ""},
       R"({"id":"id-a","agent":"a","address":"10.0.0.1:5000","result":[1,2]})"},
  };
  for (const Case& c : cases) {
    const std::string line = AnswerJSONLine(c.answer);
    EXPECT_EQ(line, c.line);
    // Comparing text alone would also pass if the expected string were malformed; parsing proves,
    // for instance, that the quotes around ping are properly escaped.
    EXPECT_TRUE(json::Document::Parse(line).ok()) << line;
  }
}

TEST(SanitizeJSON, OneLineSameValueNothingATerminalActsOn) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"{\n  \"a\": [1, 2],\t\"b\" : \"x y\"\r\n}", R"({"a":[1,2],"b":"x y"})"},
      // Escapes stay as they are, an escaped quote does not end the string.
      {R"(["a\"  b", "\u001b[2J"])", R"(["a\"  b","\u001b[2J"])"},
      // DEL, a C1 control (CSI), a bidirectional override, and a byte that is no UTF-8.
      {"\"\x7f|\xc2\x9b|\xe2\x80\xae|\xff|\xc3\xa9\"", R"("\u007f|\u009b|\u202e|\ufffd|é")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeJSON(c.in), c.out);
    EXPECT_TRUE(json::Document::Parse(SanitizeJSON(c.in)).ok()) << c.in;
  }
}

TEST(FormatAge, TwoLargestUnits) {
  // A negative age, as from a clock that runs behind, counts as zero. A second unit of zero is
  // dropped, so 3600 is "1h", and a third unit is cut, not rounded: 7530 is 2h 5m 30s and gives
  // "2h5m". 273600 is three days (259200) plus 14400 seconds, so "3d4h".
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "0s"},   {0, "0s"},      {3, "3s"},      {59, "59s"},   {60, "1m"},       {250, "4m10s"},
      {3600, "1h"}, {7500, "2h5m"}, {7530, "2h5m"}, {86400, "1d"}, {273600, "3d4h"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(FormatAge(s), text) << s;
}

constexpr int64_t kNow = 1'700'000'000;

// Each agent is a copy of an earlier one with some fields changed, so what is not set again
// carries over: lost keeps the address, the connection time and the 20 second old heartbeat of
// stale. Tests rely on the order up, fresh, stale, lost by index.
std::vector<AgentInfo> Fleet() {
  AgentInfo up;
  up.id = "CN=web-1,O=Example";
  up.verified = true;
  up.name = "web-1";
  up.address = "10.0.0.1:51234";
  up.state = "up";
  up.connectedAt = kNow - 7500;
  up.lastHeartbeat = kNow - 3;
  up.lastSeen = kNow - 3;
  up.cpus = 8;
  AgentInfo fresh = up;  // no heartbeat yet, an id it reported itself, claimed twice
  fresh.id = "3f2a9c0d4e5f60718293a4b5c6d7e8f9";
  fresh.verified = false;
  fresh.conflict = true;
  fresh.name = "db\x1b[2J";
  fresh.address = "10.0.0.2:40000";
  fresh.connectedAt = kNow - 2;
  // Zero stands for no heartbeat so far and is shown as a dash, not as an age counted from 1970.
  fresh.lastHeartbeat = 0;
  // A negative count means the number of CPUs is not known; the table shows a dash.
  fresh.cpus = -1;
  AgentInfo stale = up;
  stale.id = "10.0.0.3";
  stale.verified = false;
  stale.name = "cache";
  stale.address = "10.0.0.3:40001";
  stale.state = "stale";
  stale.lastHeartbeat = kNow - 20;
  AgentInfo lost = stale;
  lost.name = "batch";
  lost.state = "lost";
  // This is what the LINK column counts from once an agent is lost: 250 seconds give "lost 4m10s
  // ago", where a live link shows the time since it connected.
  lost.lastSeen = kNow - 250;
  return {up, fresh, stale, lost};
}

TEST(AgentTable, IdsTrustStatesAndAgesAgainstTheLocalClock) {
  std::vector<std::string> lines = AgentTable(Fleet(), kNow, 0);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "ID                                NAME    ADDRESS         TRUST       STATE  "
            "HEARTBEAT  LINK            CPUS");
  EXPECT_EQ(lines[1],
            "CN=web-1,O=Example                web-1   10.0.0.1:51234  verified    up     "
            "3s ago     2h5m               8");
  // The conflict takes the place of "unverified" in the TRUST column, although this agent is both.
  EXPECT_EQ(lines[2],
            "3f2a9c0d4e5f60718293a4b5c6d7e8f9  db?[2J  10.0.0.2:40000  conflict    up     "
            "-          2s                 -");
  EXPECT_NE(lines[3].find("unverified  stale  20s ago    2h5m"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("unverified  lost   20s ago    lost 4m10s ago"), std::string::npos)
      << lines[4];

  EXPECT_FALSE(NeedsAttention(Fleet()[0]));
  // A conflicting id alone does not count as needing attention; only the state differs in the two
  // agents below that do.
  EXPECT_FALSE(NeedsAttention(Fleet()[1]));
  EXPECT_TRUE(NeedsAttention(Fleet()[2]));
  EXPECT_TRUE(NeedsAttention(Fleet()[3]));
}

TEST(AgentTable, OnEightyColumnsEachIdFollowsItsRow) {
  std::vector<std::string> lines = AgentTable(Fleet(), kNow, 80);
  // With the ids in a column the table is 108 wide. Taking out that column, 32 plus a gap of two,
  // leaves 74, which fits; so there is a header and then two lines for each of the four agents,
  // with ids at the even indexes.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0].rfind("NAME", 0), 0u) << lines[0];
  for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), 80u) << line;
  EXPECT_EQ(lines[1].rfind("web-1", 0), 0u);
  EXPECT_EQ(lines[2], "    id CN=web-1,O=Example");
  EXPECT_EQ(lines[4], "    id 3f2a9c0d4e5f60718293a4b5c6d7e8f9");
  // Nothing is cut.
  for (const std::string& line : lines) EXPECT_EQ(line.find("\xE2\x80\xA6"), std::string::npos);
}

// Whether an agent is alive stays in view on narrow terminals: the address, name and trust
// give way, and a shortened address is given in full below its row.
TEST(AgentTable, StateAndHeartbeatStayWholeAtSixtyColumns) {
  std::vector<AgentInfo> fleet = Fleet();
  fleet[0].name = "web-frontend-01.example.com";
  // With this 26-column address and the 27-column name above, the table needs 107 columns even
  // without ids, so at 80 and 60 something has to shrink.
  fleet[0].address = "[fd00:1234:5678::17]:51234";
  for (size_t width : {size_t{120}, size_t{80}, size_t{60}}) {
    SCOPED_TRACE(width);
    std::vector<std::string> lines = AgentTable(fleet, kNow, width);
    const size_t heartbeat = lines[0].find("HEARTBEAT");
    ASSERT_NE(heartbeat, std::string::npos) << lines[0];
    for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), width) << line;
    // The lines are joined because extra lines for ids and addresses shift the indexes from one
    // width to the next.
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    // Each text spans STATE and HEARTBEAT with the padding between them: "up" is filled to the
    // five letters of "stale" plus the gap of two. A match therefore also shows that neither
    // column was narrowed.
    for (const char* alive : {"up     3s ago", "up     -", "stale  20s ago", "lost   20s ago"}) {
      EXPECT_NE(all.find(alive), std::string::npos) << alive << "\n" << all;
    }
    EXPECT_NE(all.find("[fd00:1234:5678::17]:51234"), std::string::npos) << all;
  }
}

TEST(AgentJSONLine, EveryMemberAsSentAndTheAges) {
  const std::string sent =
      R"([{"id":"CN=web-1","verified":true,"conflict":false,"name":"web-1",)"
      R"("address":"10.0.0.1:51234","state":"up","connected":1699992500,)"
      R"("last_heartbeat":1699999997,"last_seen":1699999997,"cpus":8,"future":{"x":1}},)"
      R"({"id":"10.0.0.3","verified":false,"conflict":false,"name":"batch",)"
      R"("address":"10.0.0.3:1","state":"lost","connected":1699992500,"last_heartbeat":null,)"
      R"("last_seen":1699999750,"cpus":null}])";
  auto doc = json::Document::Parse(sent);
  ASSERT_TRUE(doc.ok());
  // Only the fields the state and ages need are filled in. The other members must come from the
  // parsed document, which is how "future", a member the agent record is not given here, still
  // reaches the output.
  std::vector<AgentInfo> agents(2);
  agents[0].state = "up";
  agents[0].connectedAt = 1699992500;
  agents[0].lastHeartbeat = 1699999997;
  agents[1].state = "lost";
  agents[1].connectedAt = 1699992500;
  agents[1].lastSeen = 1699999750;
  const auto& items = doc.value->root().items;
  // The ages are appended after the members as sent: 1700000000 - 1699999997 = 3 and 1700000000 -
  // 1699992500 = 7500.
  EXPECT_EQ(AgentJSONLine(*doc.value, items[0], agents[0], kNow),
            R"({"id":"CN=web-1","verified":true,"conflict":false,"name":"web-1",)"
            R"("address":"10.0.0.1:51234","state":"up","connected":1699992500,)"
            R"("last_heartbeat":1699999997,"last_seen":1699999997,"cpus":8,"future":{"x":1},)"
            R"("heartbeat_age_s":3,"link_age_s":7500})");
  // Lost: no heartbeat age before one; the link's age is how long it lived.
  const std::string lost = AgentJSONLine(*doc.value, items[1], agents[1], kNow);
  // The link's age ends at last_seen rather than now: 1699999750 - 1699992500 = 7250, not 7500.
  EXPECT_NE(lost.find(R"("heartbeat_age_s":null,"link_age_s":7250})"), std::string::npos) << lost;
}

}  // namespace
}  // namespace hostagent::hostctl
