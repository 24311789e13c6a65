// The client's side of a running serve against a serve played by the test over a socketpair:
// answers shown the moment each comes, the closing line and the exit status, one JSON shape for
// one agent and for many, refusals (an unknown agent, a busy serve), a serve that hangs up, and
// watch's line for dropped events.
#include "tools/hostctl/remote.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/json/value.h"
#include "tests/support/frames.h"
#include "tests/tools/hostctl/fake_agent.h"
#include "tools/hostctl/control/protocol.h"

namespace hostagent::hostctl {
namespace {

using fake::Capture;

// The serve's end of one control connection.
class FakeServe {
 public:
  // Takes ownership of `fd`: the destructor closes it, so when a script returns without calling
  // HangUp the client still meets the end of the stream.
  explicit FakeServe(int fd) : fd_(fd) {}
  ~FakeServe() { HangUp(); }

  // The client's request: its method and params.
  std::pair<std::string, std::string> ReadRequest() {
    auto body = support::ReadBody(fd_);
    if (!body) return {"<none>", ""};
    auto doc = json::Document::Parse(*body);
    if (!doc.ok()) return {"<bad>", ""};
    const json::Value* method = doc.value->root().Find("method");
    const json::Value* params = doc.value->root().Find("params");
    // The params stay the raw text the client wrote, which lets a test search them for a run of
    // members in their exact order.
    return {method ? method->str : "", params ? std::string(doc.value->Raw(*params)) : ""};
  }
  // `params` is spliced in as JSON text and must already be valid JSON. The message has no id,
  // which is what makes it a notification in JSON-RPC.
  void Notify(const std::string& method, const std::string& params) {
    Send(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}");
  }
  void Respond(const std::string& result) {
    // The id is fixed at 1 and not copied from the request that ReadRequest took in.
    Send(R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}");
  }
  // `id` is JSON text, so a caller can pass "null" as well as "1". `message` goes between quotes
  // unescaped, so the caller has to escape any quotes inside it.
  void RespondError(const std::string& id, int64_t code, const std::string& message) {
    Send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("}})");
  }
  void HangUp() {
    // May run twice, once from the script and once from the destructor. Setting `fd_` to -1 makes
    // the second call do nothing; without it the second close could hit a descriptor that another
    // thread had just been given the same number for.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void Send(const std::string& body) { support::WriteAll(fd_, support::Frame(body)); }
  int fd_;
};

// `rc` stays -1 when the socketpair could not be made and the client never ran. `method` and
// `params` are filled in by the serve's thread and stay empty when `readFirst` is false.
struct ClientRun {
  int rc = -1;
  std::string out;
  std::string err;
  std::string method;  // what the client asked
  std::string params;
};

// Runs the client with `args` while `script` plays the serve; `out` is shared with the script
// so that it can wait for a line before it sends the next answer.
ClientRun RunThrough(const std::vector<std::string>& args,
                     const std::function<void(FakeServe&, Capture& out)>& script,
                     bool readFirst = true) {
  ClientRun r;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return r;
  Capture out;
  Capture err;
  std::ostream outStream(&out);
  std::ostream errStream(&err);
  // The serve needs its own thread because a script may wait for client output between two
  // answers, while RunRemote occupies the calling thread. FakeServe lives inside the thread, so
  // its end of the pair closes as soon as the script is done.
  std::thread serve([&, fd = fds[1]] {
    FakeServe s(fd);
    if (readFirst) std::tie(r.method, r.params) = s.ReadRequest();
    script(s, out);
  });
  ParseOutcome p = ParseArgs(args);
  // EXPECT and not ASSERT: a fatal assertion cannot be used in a function that returns a value,
  // and leaving here would destroy a thread that has not been joined, which terminates the
  // program.
  EXPECT_EQ(p.action, ParseOutcome::Action::kRun) << p.error;
  Output io{outStream, errStream, 0};
  Interrupt interrupt;
  r.rc = RunRemote(p.options, fds[0], io, interrupt);
  // The join comes before `r` is returned, so the thread's writes to `r.method` and `r.params` are
  // complete when the caller reads them, with no lock.
  serve.join();
  r.out = out.Text();
  r.err = err.Text();
  return r;
}

// One agent as JSON text, with the arguments spliced in unescaped. The null `last_heartbeat` is
// what the agents test later expects to see as a null heartbeat age.
std::string Agent(const std::string& id, const std::string& name, const std::string& address,
                  const std::string& state = "up") {
  return R"({"id":")" + id + R"(","verified":false,"conflict":false,"name":")" + name +
         R"(","address":")" + address + R"(","state":")" + state +
         R"(","connected":1700000000,"last_heartbeat":null,"last_seen":1700000000,"cpus":2})";
}

// An answer's `index` is a position in this list: 0 is "a", 1 is "bb" and 2 is "ccc". The names
// differ in length so that wrong column padding shows up in the expected tables.
const std::string kPicked = "[" + Agent("id-a", "a", "10.0.0.1:1") + "," +
                            Agent("id-b", "bb", "10.0.0.2:2") + "," +
                            Agent("id-c", "ccc", "10.0.0.3:3") + "]";

// `outcome` is a run of raw JSON members that ends the object: a result, an error or a failure,
// with `rtt_us` before it where a round trip is given.
std::string Answer(int index, const std::string& id, const std::string& name,
                   const std::string& address, const std::string& outcome) {
  return R"({"index":)" + std::to_string(index) + R"(,"id":")" + id +
         R"(","verified":false,"agent":")" + name + R"(","address":")" + address + R"(",)" +
         outcome + "}";
}

TEST(Remote, EachAnswerIsShownBeforeTheNextArrives) {
  std::atomic<int> shownInTime{0};
  ClientRun r = RunThrough({"--all", "ping"}, [&](FakeServe& s, Capture& out) {
    // Naming the picked agents first lets the client fix its column widths before any answer: the
    // widest address has 10 characters, so the ANSWER column starts at the same place in rows
    // printed one at a time.
    s.Notify("picked", kPicked);
    // The last picked agent answers first, then the first one with its own error, then the
    // middle one not at all.
    s.Notify("answer", Answer(2, "id-c", "ccc", "10.0.0.3:3", R"("rtt_us":900,"result":"pong")"));
    // The wait sits between two sends, so a hit proves that the row was out while the next answer
    // had not yet been sent. The counter is checked on the main thread, after the join.
    if (out.WaitFor("ccc ")) shownInTime++;
    s.Notify("answer", Answer(0, "id-a", "a", "10.0.0.1:1",
                              R"("error":{"code":-32601,"message":"method not found"})"));
    if (out.WaitFor("method not found")) shownInTime++;
    s.Notify("answer", Answer(1, "id-b", "bb", "10.0.0.2:2",
                              R"("failure":"no answer to \"ping\" within 10s")"));
    s.Respond(R"({"agents":3,"answered":1,"errors":1,"timeouts":1})");
  });
  EXPECT_EQ(shownInTime.load(), 2) << r.out;
  EXPECT_EQ(r.method, "call");
  // Rows stand in order of arrival, 2, 0, 1, and not in the order of the picked list.
  EXPECT_EQ(r.out,
            "HOST  ADDRESS     ANSWER\n"
            "ccc   10.0.0.3:3  pong (900µs)\n"
            "a     10.0.0.1:1  error -32601: method not found\n"
            "bb    10.0.0.2:2  no answer to \"ping\" within 10s\n");
  EXPECT_EQ(r.err, "hostctl: 3 agents: 1 answered, 1 error, 1 timeout\n");
  EXPECT_EQ(r.rc, kExitFailure);
}

TEST(Remote, RequestCarriesTheSelectionAndTheFanOutTimeout) {
  struct Case {
    std::vector<std::string> args;
    std::string parts;  // what the call's params hold
  };
  // Each `parts` is matched as one unbroken piece of the params, so the order of the members
  // counts too. Without --timeout the client sends 10000 ms; "1.5s" becomes 1500.
  const Case cases[] = {
      {{"--all", "ping"},
       R"("method":"ping","agents":[],"all_named":[],"all":true,"timeout_ms":10000)"},
      {{"--agent", "a", "--all-named", "web", "--timeout", "1.5s", "os-info"},
       R"("method":"system.os_info","agents":["a"],"all_named":["web"],"all":false,"timeout_ms":1500)"},
      {{"--agent", "a", "scan", "--pid", "7"}, R"("params":{"rule":{"pids":[7]}})"},
  };
  for (const Case& c : cases) {
    // The serve gives the same "pong" whatever the command, even to scan, because this test looks
    // at the request and not at the output or the exit status.
    ClientRun r = RunThrough(c.args, [](FakeServe& s, Capture&) {
      s.Notify("picked", "[" + Agent("id-a", "a", "10.0.0.1:1") + "]");
      s.Notify("answer", Answer(0, "id-a", "a", "10.0.0.1:1", R"("result":"pong")"));
      s.Respond(R"({"agents":1,"answered":1,"errors":0,"timeouts":0})");
    });
    EXPECT_NE(r.params.find(c.parts), std::string::npos) << r.params;
  }
}

// A script may rely on one shape: one line per agent, whether one or several are picked.
TEST(Remote, JSONLinesHaveTheSameShapeForOneAgentAndForMany) {
  // `rtt_us` is given here but is absent from `lineA` below: the JSON lines leave it out, along
  // with `index` and `verified`.
  const std::string a = Answer(0, "id-a", "a", "10.0.0.1:1", R"("rtt_us":5,"result":{"x":1})");
  const std::string b = Answer(1, "id-b", "bb", "10.0.0.2:2", R"("result":{"x":2})");
  ClientRun one = RunThrough({"--json", "--agent", "a", "os-info"}, [&](FakeServe& s, Capture&) {
    s.Notify("picked", "[" + Agent("id-a", "a", "10.0.0.1:1") + "]");
    s.Notify("answer", a);
    s.Respond(R"({"agents":1,"answered":1,"errors":0,"timeouts":0})");
  });
  ClientRun many = RunThrough({"--json", "--all", "os-info"}, [&](FakeServe& s, Capture& out) {
    s.Notify("picked", kPicked);
    s.Notify("answer", b);
    // Holds back the next answer until the first line is out. The lines are then expected in order
    // of arrival: b, a, and last the failure, whose text becomes an error object with a message
    // and no code.
    out.WaitFor("\n");
    s.Notify("answer", a);
    s.Notify("answer", Answer(2, "id-c", "ccc", "10.0.0.3:3", R"("failure":"the link ended")"));
    s.Respond(R"({"agents":3,"answered":2,"errors":1,"timeouts":0})");
  });
  const std::string lineA = R"({"id":"id-a","agent":"a","address":"10.0.0.1:1","result":{"x":1}})";
  EXPECT_EQ(one.out, lineA + "\n");
  EXPECT_EQ(one.rc, kExitOK);
  // The closing count goes to the error stream, which leaves standard output with nothing but JSON
  // lines for a script to read.
  EXPECT_EQ(one.err, "hostctl: 1 agent: 1 answered, 0 errors, 0 timeouts\n");
  EXPECT_EQ(many.out, R"({"id":"id-b","agent":"bb","address":"10.0.0.2:2","result":{"x":2}})"
                      "\n" +
                          lineA + "\n" +
                          R"({"id":"id-c","agent":"ccc","address":"10.0.0.3:3",)"
                          R"("error":{"message":"the link ended"}})"
                          "\n");
  EXPECT_EQ(many.rc, kExitFailure);
  EXPECT_EQ(many.err, "hostctl: 3 agents: 2 answered, 1 error, 0 timeouts\n");
}

// A serve that names no picked agents first: the answers are laid out once they are all in,
// and the counts come from the answers.
TEST(Remote, WithoutAPickedListTheTableComesAtTheEnd) {
  ClientRun r = RunThrough({"--all", "ping"}, [](FakeServe& s, Capture&) {
    // Index 1 is sent before index 0, yet the expected table has index 0 first: with no picked
    // list the rows are sorted by index, not by arrival.
    s.Notify("answer", Answer(1, "", "web", "10.0.0.2:2", R"("rtt_us":1000,"result":"pong")"));
    s.Notify("answer", Answer(0, "", "web", "10.0.0.1:1", R"("rtt_us":2000,"result":"pong")"));
    // The result holds no tallies, so "2 answered, 0 errors, 0 timeouts" can come only from the
    // two answers themselves.
    s.Respond(R"({"agents":2})");
  });
  EXPECT_EQ(r.out,
            "HOST  ADDRESS     ANSWER\n"
            "web   10.0.0.1:1  pong (2ms)\n"
            "web   10.0.0.2:2  pong (1ms)\n");
  EXPECT_EQ(r.err, "hostctl: 2 agents: 2 answered, 0 errors, 0 timeouts\n");
  EXPECT_EQ(r.rc, kExitOK);
}

TEST(Remote, RefusalsAndAServeThatHangsUpFailWithTheirReason) {
  struct Case {
    std::string name;
    std::function<void(FakeServe&, Capture&)> script;
    bool readFirst;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"unknown agent",
       [](FakeServe& s, Capture&) {
         // The doubled escaping leaves \" in the JSON text, which the client decodes to the plain
         // quotes in the expected error.
         s.RespondError("1", kUnknownAgent,
                        "\\\"web\\\" matches 2 agents: web (10.0.0.1:1), web (10.0.0.2:2); pick "
                        "one by id or address, or give --all-named web");
       },
       true, "",
       "hostctl: \"web\" matches 2 agents: web (10.0.0.1:1), web (10.0.0.2:2); pick one by id "
       "or address, or give --all-named web\n"},
      // Busy: the serve answers with id null, reads the request away and hangs up.
      {"busy",
       [](FakeServe& s, Capture&) {
         // An error with a null id must still count as the reply to the client's request: the
         // expected text is the serve's message alone, with no line about the connection that ends
         // right after it.
         s.RespondError("null", kBusy,
                        "the serve is busy: 64 control clients are served at once; try again");
         s.HangUp();
       },
       true, "", "hostctl: the serve is busy: 64 control clients are served at once; try again\n"},
      {"hang-up mid-call",
       [](FakeServe& s, Capture&) {
         // Three agents are picked and one answers before the hang-up, so the client must print
         // the row it has and report 3 - 1 = 2 agents as not reported.
         s.Notify("picked", kPicked);
         s.Notify("answer",
                  Answer(0, "id-a", "a", "10.0.0.1:1", R"("rtt_us":250,"result":"pong")"));
         s.HangUp();
       },
       true, "HOST  ADDRESS     ANSWER\na     10.0.0.1:1  pong (250µs)\n",
       "hostctl: the serve's connection ended: end of stream\n"
       "hostctl: 3 agents: 1 answered, 0 errors, 0 timeouts, 2 not reported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same command serves all the cases; the fake serve does no selection, so the outcome
    // depends on the script alone.
    ClientRun r = RunThrough({"--agent", "web", "ping"}, c.script, c.readFirst);
    EXPECT_EQ(r.rc, kExitFailure);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Remote, WatchTellsDroppedEventsAndNamesEachAgentById) {
  const std::string event =
      R"({"time":1700000000,"event":"connected","id":"id-a","agent":"a","address":"10.0.0.1:1"})";
  ClientRun r = RunThrough({"watch"}, [&](FakeServe& s, Capture&) {
    // The reply to the request comes first and the events follow as notifications. The script has
    // to hang up at the end, since nothing in this stream tells the client that the watch is over.
    s.Respond(R"("watching")");
    s.Notify("event", event);
    s.Notify("dropped", R"({"count":120})");
    s.Notify("dropped", R"({"count":1})");
    s.HangUp();
  });
  EXPECT_EQ(r.method, "watch");
  EXPECT_NE(r.out.find("a [id-a]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("agent connected from 10.0.0.1:1"), std::string::npos) << r.out;
  // Counts of 120 and 1 cover the plural and the singular, and the two lines must follow each
  // other directly.
  EXPECT_NE(r.err.find("hostctl: 120 events dropped: this console fell behind the serve\n"
                       "hostctl: 1 event dropped: this console fell behind the serve\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.rc, kExitFailure);  // the serve went away; an interrupt ends a watch with 0
}

TEST(Remote, AgentsExitsOneWhenAnyIsStaleOrLost) {
  struct Case {
    std::string list;
    int rc;
  };
  const Case cases[] = {
      {"[]", kExitOK},
      {"[" + Agent("id-a", "a", "10.0.0.1:1") + "]", kExitOK},
      {"[" + Agent("id-a", "a", "10.0.0.1:1") + "," + Agent("id-b", "b", "10.0.0.2:2", "stale") +
           "]",
       kExitFailure},
      {"[" + Agent("id-c", "c", "10.0.0.3:3", "lost") + "]", kExitFailure},
  };
  for (const Case& c : cases) {
    // Both forms of output must give the same exit status for the same list.
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"agents"};
      if (json) args.push_back("--json");
      ClientRun r = RunThrough(args, [&](FakeServe& s, Capture&) { s.Respond(c.list); });
      EXPECT_EQ(r.method, "agents");
      EXPECT_EQ(r.rc, c.rc) << c.list;
      if (json) {
        // One object per agent, each with its ages.
        const auto agents = std::count(c.list.begin(), c.list.end(), '{');
        // The agent objects hold no nested object, so the number of '{' in the list is the number
        // of agents. For "[]" that is 0, and the JSON form must print no line at all.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), agents) << r.out;
        // Compares two truths: the ages must be there when there are agents and absent when there
        // are none. The text searched for stops before the value of `link_age_s`, so that number
        // is not checked.
        EXPECT_EQ(agents > 0,
                  r.out.find(R"("heartbeat_age_s":null,"link_age_s":)") != std::string::npos)
            << r.out;
      } else if (c.list == "[]") {
        EXPECT_EQ(r.out, "no agent is connected\n");
      } else {
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with the table's "ID " heading.
        EXPECT_EQ(r.out.rfind("ID ", 0), 0u) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace hostagent::hostctl
