// The console against a fake agent on loopback: request ids, what is skipped while waiting,
// how answers and failures are shown, and the watch loop.
#include "tools/hostctl/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/json/value.h"
#include "pkg/protocol/records.h"
#include "tests/tools/hostctl/fake_agent.h"

namespace hostagent::hostctl {
namespace {

using namespace fake;

// What the fake agent saw of the console's request.
struct Seen {
  std::string method;
  std::optional<std::string> params;
  rpc::RequestID id;
  // Starts as true, so a test that expects a request with an id passes only once one was really
  // recorded.
  bool notification = true;
};

// Runs the console with `args` against one fake agent that reads the first request, records
// it, plays `script` and then waits for the console to hang up.
RunResult RunAgainst(const std::vector<std::string>& args,
                     const std::function<void(FakeAgent&, const Seen&)>& script,
                     Seen* seen = nullptr) {
  auto listener = ListenLoopback();
  auto agent = std::make_unique<FakeAgent>(listener->port());
  Seen got;
  // The agent's side needs a thread of its own, because RunArgs keeps this one busy until the
  // console is done.
  std::thread t([&] {
    rpc::RPCRequest req = agent->ReadRequest();
    got = Seen{req.method, req.params, req.id, req.notification};
    script(*agent, got);
    // Holds the connection open after the script, so that the agent's end does not close while the
    // console is still at work; a script that wants a hang-up closes by itself.
    agent->WaitClosed();
  });
  Interrupt interrupt;
  RunResult r = RunArgs(args, *listener, interrupt);
  t.join();
  // Filled only after the join, so the caller reads it without racing the agent's thread. A script
  // that needs the request while it runs must use its own `Seen` argument, since `*seen` still
  // holds the old value then.
  if (seen != nullptr) *seen = got;
  return r;
}

// A notification: it has no "id", so it can answer no request. The two literals join into one body
// without a line break.
constexpr char kHeartbeat[] =
    R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1700000000,)"
    R"("client_id":"cli-client-1","load":0}})";

TEST(Console, CallerMatchesItsIdAndSkipsEverythingElse) {
  std::optional<Result<rpc::Message>> replyToAgent;
  Seen seen;
  RunResult r = RunAgainst(
      {"--timeout", "20s", "ping"},
      [&](FakeAgent& a, const Seen&) {
        // None of the next three may end the wait: a message without an id, an answer to number 2
        // where the console asked with number 1, and an answer whose id is the string "1".
        a.SendBody(kHeartbeat);
        a.SendBody(R"({"id":2,"result":"not yours","jsonrpc":"2.0"})");
        a.SendBody(R"({"id":"1","result":"a string id is another id","jsonrpc":"2.0"})");
        // A request from the agent gets "method not found" instead of silence.
        a.SendBody(R"({"id":"q","method":"agent.ask","jsonrpc":"2.0"})");
        // Read before the pong goes out: the pong ends the command, so the refusal has to arrive
        // while the console is still waiting.
        replyToAgent = a.Read();
        a.SendBody(R"({"id":1,"result":"pong","jsonrpc":"2.0"})");
      },
      &seen);
  EXPECT_EQ(r.rc, kExitOK) << r.err;
  EXPECT_EQ(seen.method, "ping");
  EXPECT_FALSE(seen.notification);
  EXPECT_EQ(seen.id, rpc::RequestID::Number(1));
  EXPECT_FALSE(seen.params.has_value());
  // rfind from position 0 can match only at the start of the text; the round trip that follows
  // differs from run to run.
  EXPECT_EQ(r.out.rfind("pong (", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("waiting for an agent on 127.0.0.1:"), std::string::npos) << r.err;

  ASSERT_TRUE(replyToAgent.has_value() && replyToAgent->ok());
  auto* resp = std::get_if<rpc::RPCResponse>(&replyToAgent->value);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->id, rpc::RequestID::String("q"));
  ASSERT_TRUE(resp->error.has_value());
  EXPECT_EQ(resp->error->code, -32601);
  EXPECT_EQ(resp->error->message, "method not found: agent.ask");
}

TEST(Console, CommandsSendTheirMethodAndPrintTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string result;  // raw result the fake agent answers with
    std::string out;     // expected standard output
  };
  const std::string osinfo = R"({"hostname":"web-1","os":"linux","arch":"amd64","cpus":2})";
  // The start of each expected JSON line. PORT stands where the test loop masks the real port, and
  // each case appends the result and the brace that closes the line.
  const std::string kWho = R"({"id":"127.0.0.1","agent":"","address":"127.0.0.1:PORT","result":)";
  // One process for both views of a scan. In the table 1.25 becomes 1.2, create_time 0 becomes "-"
  // and the unconnected remote end is left out; in the console's JSON 1.25 stays whole, and family
  // 2 with type 1 turns into "proto":"tcp" and "type":"stream".
  const std::string scan =
      R"({"processes":[{"pid":42,"name":"sshd","cmdline":"sshd -D","cpu_percent":1.25,)"
      R"("memory_percent":0.5,"status":"sleep","create_time":0,"connections":[{"fd":3,)"
      R"("family":2,"type":1,"localaddr":{"ip":"10.0.0.5","port":22},)"
      R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"}]}]})";
  const Case cases[] = {
      {{"os-info"}, "system.os_info", osinfo, "hostname: web-1\nos: linux\narch: amd64\ncpus: 2\n"},
      // --json: one line naming the agent, with its result (as a serve prints it).
      {{"--json", "os-info"}, "system.os_info", osinfo, kWho + osinfo + "}\n"},
      // ping's line keeps its round trip, in microseconds.
      {{"--json", "ping"}, "ping", R"("pong")", kWho + "\"pong\",\"rtt_us\":N}\n"},
      {{"scan", "--pid", "42"},
       "process.scan",
       scan,
       "PID  NAME  CPU%  MEM%  STATE  STARTED  SOCKETS\n"
       " 42  sshd   1.2   0.5  sleep  -        tcp 10.0.0.5:22 LISTEN\n"},
      // The console's own JSON of a scan: lists where the agent sent null, protocols named.
      {{"scan", "--json", "--name", "zzz"},
       "process.scan",
       R"({"processes":null})",
       kWho + R"({"processes":[]}})" + "\n"},
      {{"scan", "--json", "--pid", "42"},
       "process.scan",
       scan,
       kWho +
           R"({"processes":[{"pid":42,"name":"sshd","cmdline":"sshd -D","cpu_percent":1.25,)"
           R"("memory_percent":0.5,"status":"sleep","create_time":0,"connections":[{"fd":3,)"
           R"("proto":"tcp","type":"stream","localaddr":{"ip":"10.0.0.5","port":22},)"
           R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"}]}]}})" +
           "\n"},
      {{"scan", "--json", "--pid", "42"},
       "process.scan",
       R"({"processes":[{"pid":42,"connections":null}]})",
       kWho +
           R"({"processes":[{"pid":42,"name":"","cmdline":"","cpu_percent":0,)"
           R"("memory_percent":0,"status":"","create_time":0,"connections":[]}]}})" +
           "\n"},
      {{"scan", "--name", "zzz"}, "process.scan", R"({"processes":null})", "no process matched\n"},
      {{"call", "custom.method", "[1,{\"a\":null}]"},
       "custom.method",
       R"({"any":["thing"]})",
       "{\"any\":[\"thing\"]}\n"},
  };
  // Each case gets a listener, an agent and a console run of its own, so no request id or
  // connection carries over to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Seen seen;
    // The agent's port and the round trip differ from run to run.
    RunResult r = RunAgainst(
        c.args,
        [&](FakeAgent& a, const Seen& s) {
          // Sends back the id that arrived, since the console takes only the answer that matches
          // its request.
          a.SendBody(R"({"id":)" + std::to_string(s.id.num) + R"(,"result":)" + c.result + "}");
        },
        &seen);
    EXPECT_EQ(r.rc, kExitOK) << r.err;
    EXPECT_EQ(seen.method, c.method);
    const std::string out =
        std::regex_replace(r.out, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:PORT");
    // The pattern wants a first digit from 1 to 9, so a round trip of 0 is not masked and fails
    // the comparison: "rtt_us":153 becomes "rtt_us":N, while "rtt_us":0 stays as it is.
    EXPECT_EQ(std::regex_replace(out, std::regex(R"("rtt_us":[1-9]\d*)"), R"("rtt_us":N)"), c.out);
  }
}

TEST(Console, ParamsReachTheAgent) {
  Seen seen;
  RunAgainst(
      {"scan", "--pid", "7", "--name", "java", "--arg", "-jar", "--pid", "9"},
      [](FakeAgent& a, const Seen&) { a.SendBody(R"({"id":1,"result":{"processes":null}})"); },
      &seen);
  ASSERT_TRUE(seen.params.has_value());
  auto req = protocol::DecodeScanRequest(*seen.params);
  ASSERT_TRUE(req.ok()) << req.err.message();
  ASSERT_TRUE(req.value.Rule.PIDs.has_value());
  // A repeated --pid adds to the list instead of replacing it, in the order given, even with other
  // options in between.
  EXPECT_EQ(*req.value.Rule.PIDs, (std::vector<int32_t>{7, 9}));
  ASSERT_TRUE(req.value.Rule.Processes.has_value());
  // --name and --arg together make one entry with both conditions, not two entries with one each.
  ASSERT_EQ(req.value.Rule.Processes->size(), 1u);
  EXPECT_EQ((*req.value.Rule.Processes)[0].ProcessName, "java");
  EXPECT_EQ((*req.value.Rule.Processes)[0].ArgKeyword, "-jar");

  // `seen` can be used again, because RunAgainst overwrites it as a whole. Here the params are
  // free JSON from the command line rather than built from options.
  RunAgainst(
      {"call", "m", R"({"b":[1,2],"a":"x"})"},
      [](FakeAgent& a, const Seen&) { a.SendBody(R"({"id":1,"result":null})"); }, &seen);
  ASSERT_TRUE(seen.params.has_value());
  auto doc = json::Document::Parse(*seen.params);
  ASSERT_TRUE(doc.ok());
  const json::Value* b = doc.value->root().Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(doc.value->Raw(*b), "[1,2]");
}

// sockets against one agent: the filter reaches it as "socket.list" params, and the status
// tells a match (0), no match (1) and a failure (3) apart.
TEST(Console, SocketsSendTheFilterAndExitByWhatMatched) {
  // An answer with one socket, which is enough for the match status; its holder supplies the pid
  // and name columns of the table.
  const std::string listener =
      R"({"sockets":[{"netns":1,"proto":"tcp","type":"stream","local":{"ip":"127.0.0.1",)"
      R"("port":27556},"remote":{"ip":"0.0.0.0","port":0},"path":"","state":"LISTEN",)"
      R"("inode":5,"holders":[{"pid":812,"name":"demo","fd":3}]}]})";
  struct Case {
    std::vector<std::string> args;
    std::string params;  // as the agent receives them
    std::string reply;   // the response's member after the id
    int rc;
    std::string out;  // a part of standard output
  };
  // The first case shows that who-listens is a socket list with "listening" added. The second
  // gives its options in another order than the params list them, and time_wait arrives in
  // capitals. Null counts as an empty list and so as no match, but a number in place of the list
  // is a failure, like an error answer.
  const Case cases[] = {
      {{"who-listens", "27556"},
       R"({"ports":[27556],"listening":true})",
       R"("result":)" + listener,
       kExitOK,
       "127.0.0.1  812  demo  tcp    127.0.0.1:27556  0.0.0.0:*  LISTEN\n"},
      {{"sockets", "--state", "time_wait", "--proto", "udp6", "--pid", "9", "--port", "1"},
       R"({"ports":[1],"states":["TIME_WAIT"],"protos":["udp6"],"pids":[9]})",
       R"("result":{"sockets":[]})",
       kExitNoMatch,
       "no socket matched\n"},
      {{"sockets"}, "{}", R"("result":{"sockets":null})", kExitNoMatch, "no socket matched\n"},
      {{"--json", "sockets"},
       "{}",
       R"("result":)" + listener,
       kExitOK,
       R"({"id":"127.0.0.1","agent":"","address":"127.0.0.1:)"},
      {{"sockets"},
       "{}",
       R"("error":{"code":-32601,"message":"method not found"})",
       kExitAgentFailed,
       ""},
      {{"sockets"}, "{}", R"("result":{"sockets":7})", kExitAgentFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Seen seen;
    RunResult r = RunAgainst(
        c.args,
        [&](FakeAgent& a, const Seen& s) {
          a.SendBody(R"({"jsonrpc":"2.0","id":)" + std::to_string(s.id.num) + "," + c.reply + "}");
        },
        &seen);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(seen.method, "socket.list");
    // Compared as text, so the order of the members counts too. The fallback "(none)" tells absent
    // params from the empty object that a plain `sockets` sends.
    EXPECT_EQ(seen.params.value_or("(none)"), c.params);
    // An empty expected part is found at position 0 of whatever was printed, so the two failure
    // cases are judged by their status alone.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }

  // No agent in time is a failure too.
  auto listener_ = ListenLoopback();
  Interrupt interrupt;
  // No agent is started for this listener, so the 100ms run out. The status is the socket
  // commands' own failure value, where ping reports the same timeout with kExitFailure.
  RunResult none = RunArgs({"--timeout", "100ms", "who-listens", "22"}, *listener_, interrupt);
  EXPECT_EQ(none.rc, kExitAgentFailed) << none.err;
}

TEST(Console, TakesLargeScanAndSocketListResults) {
  // A result far beyond what the agent itself would accept in one message.
  std::string big = "[";
  // Each element counts as a value, so the array alone passes the limit by 100000; the first has
  // no comma, which gives "0,0,0" and so on.
  for (size_t i = 0; i < rpc::kMaxBodyValues + 100000; i++) big += i ? ",0" : "0";
  big += "]";
  // The method name decides which limit holds, even when it is sent through `call`, whose output
  // is the raw result and so easy to compare.
  for (const char* method : {"process.scan", "socket.list"}) {
    RunResult r = RunAgainst({"call", method}, [&](FakeAgent& a, const Seen&) {
      a.SendBody(R"({"id":1,"result":)" + big + "}");
    });
    EXPECT_EQ(r.rc, kExitOK) << method << ": " << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size, not the huge text itself.
    EXPECT_TRUE(r.out == big + "\n") << method << ": " << r.out.size() << " bytes out";
  }
  // Any other reply is held to the usual limits.
  RunResult r = RunAgainst({"call", "other.method"}, [&](FakeAgent& a, const Seen&) {
    // The same body as before, so only the method name can make the difference.
    a.SendBody(R"({"id":1,"result":)" + big + "}");
  });
  EXPECT_EQ(r.rc, kExitFailure);
  EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes out";
}

TEST(Console, FailuresAreReportedWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(FakeAgent&)> agent;
    std::string errorPart;
  };
  // Covers an error answer, silence, a closed connection, framing or a batch that ends the
  // connection, results of the wrong shape, and text that must not reach the terminal as it came.
  // In the broken framing the CR is followed by X where LF belongs. The heartbeat in the "no
  // answer" case shows that other traffic does not count as an answer.
  const Case cases[] = {
      {"rpc error",
       {"scan", "--pid", "1"},
       [](FakeAgent& a) {
         a.SendBody(R"({"id":1,"error":{"code":-32602,"message":"params is required"}})");
       },
       "error -32602: params is required\n"},
      {"no answer",
       {"--timeout", "300ms", "ping"},
       [](FakeAgent& a) { a.SendBody(kHeartbeat); },
       "no answer to \"ping\" within 300ms"},
      {"hang up", {"ping"}, [](FakeAgent& a) { a.Close(); }, "ended before it answered \"ping\""},
      {"broken framing",
       {"ping"},
       [](FakeAgent& a) { a.SendRaw("Content-Length: 5\rX"); },
       "ended before it answered"},
      {"batch", {"ping"}, [](FakeAgent& a) { a.SendBody("[]"); }, "ended before it answered"},
      {"odd ping answer",
       {"ping"},
       [](FakeAgent& a) { a.SendBody(R"({"id":1,"result":{}})"); },
       "not a string"},
      {"odd scan answer",
       {"scan", "--pid", "1"},
       [](FakeAgent& a) { a.SendBody(R"({"id":1,"result":{"processes":{"pid":1}}})"); },
       "processes is not a list"},
      {"odd os-info answer",
       {"os-info"},
       [](FakeAgent& a) { a.SendBody(R"({"id":1,"result":"linux"})"); },
       "not an object"},
      {"error text sanitized",
       {"ping"},
       [](FakeAgent& a) { a.SendBody(R"({"id":1,"error":{"code":1,"message":"bad\u001b[31m"}})"); },
       "error 1: bad?[31m\n"},
      {"error text with bidirectional controls",
       {"ping"},
       [](FakeAgent& a) {
         // Three characters that steer text direction, U+202E, U+2066 and U+200F; each becomes one
         // question mark, so the letters keep their order on the terminal.
         a.SendBody(R"({"id":1,"error":{"code":1,"message":"a\u202eb\u2066c\u200fd"}})");
       },
       "error 1: a?b?c?d\n"},
      {"length with bidirectional override",
       {"ping"},
       [](FakeAgent& a) {
         a.SendRaw(
             "Content-Length: \xE2\x80\xAE"
             "5\r\n\r\n");
       },
       "invalid Content-Length value \"\\u202e5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunAgainst(c.args, [&](FakeAgent& a, const Seen&) { c.agent(a); });
    EXPECT_EQ(r.rc, kExitFailure);
    EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
    // Standard output stays empty on failure, so a script reading it does not take an error for a
    // result.
    EXPECT_EQ(r.out, "");
  }
}

TEST(Console, WaitingForAnAgentEnds) {
  auto listener = ListenLoopback();
  std::string addr = "127.0.0.1:" + std::to_string(listener->port());
  {
    // Each run has an Interrupt of its own, so the one raised below cannot touch the other; the
    // listener is shared, as neither run gets a connection.
    Interrupt interrupt;
    RunResult r = RunArgs({"--timeout", "200ms", "ping"}, *listener, interrupt);
    EXPECT_EQ(r.rc, kExitFailure);
    EXPECT_NE(r.err.find("no agent connected to " + addr + " within 200ms"), std::string::npos)
        << r.err;
  }
  {
    Interrupt interrupt;
    std::thread raiser([&] {
      // Gives the console time to start waiting, so that the interrupt has a wait to end.
      std::this_thread::sleep_for(50ms);
      interrupt.Raise();
    });
    RunResult r = RunArgs({"ping"}, *listener, interrupt);
    // The thread uses `interrupt` by reference, so it must be joined before the block ends.
    raiser.join();
    EXPECT_EQ(r.rc, kExitFailure);
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  }
}

TEST(Console, WaitingLineNamesTheFamiliesOfEveryInterface) {
  // No host before the colon means every interface, and port 0 lets the system choose.
  auto listener = Listener::Listen(":0");
  ASSERT_TRUE(listener.ok()) << listener.err.message();
  Interrupt interrupt;
  RunResult r = RunArgs({"--timeout", "50ms", "ping"}, *listener.value, interrupt);
  EXPECT_EQ(r.rc, kExitFailure);
  // The expected text comes from the listener itself, because the families it can serve depend on
  // the host.
  EXPECT_NE(r.err.find("waiting for an agent on " + listener.value->Describe() + " ...\n"),
            std::string::npos)
      << r.err;
  // Stops short of the closing bracket, so it holds whether or not another family follows.
  EXPECT_NE(r.err.find(" (IPv4"), std::string::npos) << r.err;
}

TEST(Console, SpawnedAgentThatCannotRunIsReported) {
  auto listener = ListenLoopback();
  Interrupt interrupt;
  // A program that cannot be started fails the command with its path in the message. The same
  // listener serves both runs, since neither brings a connection.
  RunResult missing =
      RunArgs({"--spawn-agent", "/nonexistent/hostagent", "ping"}, *listener, interrupt);
  EXPECT_EQ(missing.rc, kExitFailure);
  EXPECT_NE(missing.err.find("cannot start the agent /nonexistent/hostagent"), std::string::npos)
      << missing.err;

  // A program that exits at once ends the wait long before the timeout.
  RunResult quits = RunArgs({"--spawn-agent", "/bin/false", "ping"}, *listener, interrupt);
  EXPECT_EQ(quits.rc, kExitFailure);
  EXPECT_NE(quits.err.find("the agent exited with status 1"), std::string::npos) << quits.err;
}

// Runs watch on a thread; the test drives agents and reads the output as it grows.
class Watch {
 public:
  // The listener exists before the thread does, so port() can be used as soon as the constructor
  // returns. The thread starts last because it reads `options_`.
  explicit Watch(std::vector<std::string> args) : listener_(ListenLoopback()) {
    ParseOutcome p = ParseArgs(args);
    options_ = p.options;
    thread_ = std::thread([this] {
      // The streams live on the watch thread and write into the captures, which belong to the
      // object and so can still be read after the thread has ended.
      std::ostream out(&out_);
      std::ostream err(&err_);
      Output io{out, err, 0};
      rc_ = RunConsole(options_, *listener_, io, interrupt_);
    });
  }
  ~Watch() { Stop(); }
  // May be called more than once: the second call, usually the destructor's, finds nothing to join
  // and returns the same status. The destructor's call also ends the thread when a failed ASSERT
  // leaves the test early.
  int Stop() {
    interrupt_.Raise();
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  uint16_t port() const { return listener_->port(); }
  Capture& out() { return out_; }

 private:
  std::unique_ptr<Listener> listener_;
  Options options_;
  Interrupt interrupt_;
  Capture out_;
  Capture err_;
  // Written by the watch thread and read only after the join, which makes the access safe without
  // a lock.
  int rc_ = -1;
  std::thread thread_;
};

TEST(Watch, ShowsHeartbeatsConnectsAndDisconnectsUntilInterrupted) {
  Watch w({"--timeout", "20s", "watch"});
  {
    FakeAgent a(w.port());
    a.SendBody(kHeartbeat);
    a.SendBody(R"({"id":5,"method":"agent.ask"})");
    // Waits for the refusal, which shows that watch answers requests from an agent as well as
    // printing what arrives.
    Result<rpc::Message> reply = a.Read();
    ASSERT_TRUE(reply.ok());
    auto* resp = std::get_if<rpc::RPCResponse>(&reply.value);
    ASSERT_NE(resp, nullptr);
    // A reply without an error yields a default RPCError here, so the check fails instead of
    // reading an empty optional.
    EXPECT_EQ(resp->error.value_or(rpc::RPCError{}).code, -32601);
    // Must be seen while the first agent is still connected; the end of the block then drops it,
    // and the wait below expects the disconnect.
    ASSERT_TRUE(w.out().WaitFor("heartbeat from cli-client-1"));
  }
  ASSERT_TRUE(w.out().WaitFor("disconnected"));

  // The next agent is taken after the first has gone.
  FakeAgent b(w.port());
  b.SendBody(kHeartbeat);
  b.SendBody(R"({"method":"x.y","params":{"a":1}})");
  // The last thing this agent sent, so the lines before it have been printed when watch is
  // stopped.
  ASSERT_TRUE(w.out().WaitFor("notification x.y {\"a\":1}"));
  EXPECT_EQ(w.Stop(), kExitOK);

  std::string text = w.out().Text();
  EXPECT_EQ(w.out().Count("agent connected from 127.0.0.1:"), 2) << text;
  EXPECT_EQ(w.out().Count("heartbeat from cli-client-1 (load 0)"), 2) << text;
  // Only the first agent's end counts: the second is still connected when the interrupt comes, and
  // stopping prints no line for it.
  EXPECT_EQ(w.out().Count("disconnected"), 1) << text;
}

TEST(Watch, JSONLinesCarryTheParamsAsSent) {
  Watch w({"--json", "watch"});
  FakeAgent a(w.port());
  a.SendBody(kHeartbeat);
  // Closing only after the notification was printed fixes the order of the events checked below.
  ASSERT_TRUE(w.out().WaitFor("\"event\":\"notification\""));
  a.Close();
  ASSERT_TRUE(w.out().WaitFor("\"event\":\"disconnected\""));
  EXPECT_EQ(w.Stop(), kExitOK);

  std::string text = w.out().Text();
  size_t start = 0;
  std::vector<std::string> events;
  // Takes one JSON document from each complete line. For "a\nb\n" the newline is found at 1,
  // `start` moves to 2, the next is found at 3, and then the search ends; text after the last
  // newline would be ignored.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    auto doc = json::Document::Parse(text.substr(start, nl - start));
    ASSERT_TRUE(doc.ok()) << text;
    const json::Value* ev = doc.value->root().Find("event");
    ASSERT_NE(ev, nullptr);
    events.push_back(ev->str);
    if (ev->str == "notification") {
      const json::Value* params = doc.value->root().Find("params");
      ASSERT_NE(params, nullptr);
      // Compares the raw text, so a changed member order or number format would show as well.
      EXPECT_EQ(doc.value->Raw(*params),
                R"({"timestamp":1700000000,"client_id":"cli-client-1","load":0})");
    }
    start = nl + 1;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "notification", "disconnected"}));
}

}  // namespace
}  // namespace hostagent::hostctl
