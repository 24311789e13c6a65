// The router behind a real connection: lookups, every handler outcome and the failure guard.
#include "pkg/rpc/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/context/signal.h"
#include "pkg/json/encodable.h"
#include "pkg/logger/logger.h"
#include "tests/pkg/rpc/socket_peer.h"
#include "tests/support/frames.h"
#include "tests/support/log_capture.h"

namespace hostagent::rpc {
namespace {

using support::Frame;
using support::kWait;
using support::LogCapture;
using support::ReadBody;
using support::ReadFrame;
using support::WriteAll;
using testing::Eventually;
using testing::SocketPair;

// Wraps a double so that a handler can return NaN, a value JSON has no way to write.
struct Num {
  double v;
};
void WriteJSON(json::Writer& w, const Num& n) {
  w.Double(n.v);
}

// A result whose encoding fails abnormally.
struct Exploding {};
// The "encoding the result throws" case expects this message both in the error reply and in the
// log, so changing the text means changing that case.
void WriteJSON(json::Writer&, const Exploding&) {
  throw std::logic_error("encoder blew up");
}

HandlerResult Text(std::string s) {
  return HandlerResult::Ok(json::Encodable::Of(std::move(s)));
}

using Conn = std::shared_ptr<RPCConn>;

// The test's own liveness method: one log line and a fixed answer, the params never looked at.
HandlerResult Tick(const Context&, const Conn&, const RPCRequest&) {
  // The line is the evidence that the handler ran, which matters for notifications and closed
  // connections, where no answer can show it.
  logger::Print("tick handled");
  return Text("tock");
}

// Each method stands for one handler outcome that the tables below look up by name, so a new
// outcome needs an entry here and a case there.
std::shared_ptr<Router> TestRouter() {
  auto r = NewRouter();
  r->Register("tick", Tick);
  r->Register("plain", [](const Context&, const Conn&, const RPCRequest&) {
    // A plain Error has no code of its own; the reply carries -32603 with the error's message.
    return HandlerResult::Fail(Error("boom"));
  });
  r->Register("rpcerr", [](const Context&, const Conn&, const RPCRequest&) {
    // An RPCError keeps its own code and message. The empty third field means no data, and the
    // reply then has no "data" member at all.
    return HandlerResult::Fail(RPCError{-32602, "params is required", {}});
  });
  r->Register("rpcdata", [](const Context&, const Conn&, const RPCRequest&) {
    // The data is JSON text and goes into the reply as it stands, as an object and not as a quoted
    // string.
    return HandlerResult::Fail(RPCError{-32000, "with data", R"({"k":[1]})"});
  });
  r->Register("empty", [](const Context&, const Conn&, const RPCRequest&) {
    // An Encodable that holds nothing is still a success, and the reply says "result":null.
    return HandlerResult::Ok(json::Encodable());
  });
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not fit a handler.
  r->Register("explode", [](const Context&, const Conn&, const RPCRequest&) -> HandlerResult {
    throw std::runtime_error("kaboom");
  });
  // An int is not a std::exception, so it has no message to pass on; the guard must still catch it
  // and answers "unknown error".
  r->Register("throw42",
              [](const Context&, const Conn&, const RPCRequest&) -> HandlerResult { throw 42; });
  r->Register("nan", [](const Context&, const Conn&, const RPCRequest&) {
    // The handler succeeds here and the encoder reports an error without throwing. The request
    // then gets no reply, only a log line.
    return HandlerResult::Ok(json::Encodable::Of(Num{std::nan("")}));
  });
  r->Register("badresult", [](const Context&, const Conn&, const RPCRequest&) {
    return HandlerResult::Ok(json::Encodable::Of(Exploding{}));
  });
  // Tells absent params from a literal null: the first gives <absent>, the second the text null.
  r->Register("params", [](const Context&, const Conn&, const RPCRequest& req) {
    return Text(req.params ? *req.params : "<absent>");
  });
  r->Register("twice",
              [](const Context&, const Conn&, const RPCRequest&) { return Text("first"); });
  // Registering a name again replaces the earlier handler, so "twice" answers "second".
  r->Register("twice",
              [](const Context&, const Conn&, const RPCRequest&) { return Text("second"); });
  // The empty string is a method name like any other and is looked up the same way.
  r->Register("", [](const Context&, const Conn&, const RPCRequest&) { return Text("no name"); });
  return r;
}

// A router behind a live connection whose peer end the test drives.
struct Harness {
  // Members are built in the order of their declaration, so the socket pair and the log capture
  // exist before the connection starts, and its first log line is already captured.
  explicit Harness(std::shared_ptr<Router> r = TestRouter()) : router(std::move(r)) {
    conn = RPCConn::NewRPCConn(Context::Background(),
                               std::make_unique<MessageStream>(sp.TakeAgent()), router);
  }
  // Others may still hold the connection after Close, such as a handler that is running. The
  // destructor drops its own reference and waits for the last one to go, because the log capture
  // and the socket pair are destroyed right after it.
  ~Harness() {
    conn->Close();
    // A weak reference shows when the connection is gone without keeping it alive.
    std::weak_ptr<RPCConn> weak = conn;
    conn.reset();
    Eventually([&] { return weak.expired(); });
  }

  SocketPair sp;
  LogCapture log;
  std::shared_ptr<Router> router;
  std::shared_ptr<RPCConn> conn;
};

// Id 1000 is used by no case, so this answer cannot be mistaken for the reply to the request under
// test.
const std::string kTickAnswer = R"({"id":1000,"result":"tock","jsonrpc":"2.0"})";
const std::string kFollowUp = Frame(R"({"jsonrpc":"2.0","id":1000,"method":"tick"})");
const char* const kTickLine = "tick handled";

// Every logged line must begin with the matching prefix, and there must be as many of each.
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& prefixes,
                 const std::string& name) {
  // The assertion leaves this helper when the counts differ, which keeps prefixes[i] within range
  // in the loop.
  ASSERT_EQ(got.size(), prefixes.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    // Only the start is compared, because a line for a failed handler goes on with a stack trace
    // that differs between builds.
    EXPECT_EQ(got[i].rfind(prefixes[i], 0), 0u) << name << ": line " << got[i];
  }
}

TEST(RouterTest, AnswerIsByteExact) {
  Harness h;
  WriteAll(h.sp.peer(), Frame(R"({"jsonrpc":"2.0","id":1,"method":"tick"})"));
  // ReadFrame returns the header as well, so this pins the framing, the member order and the
  // absence of spaces. The body is 40 bytes long, as the header says.
  EXPECT_EQ(
      ReadFrame(h.sp.peer()),
      std::string("Content-Length: 40\r\n\r\n{\"id\":1,\"result\":\"tock\",\"jsonrpc\":\"2.0\"}"));
  EXPECT_EQ(h.log.Lines(), std::vector<std::string>{kTickLine});
}

TEST(RouterTest, Requests) {
  struct Case {
    const char* name;
    std::string request;              // body sent by the peer
    std::string response;             // body expected back; empty: none
    std::vector<std::string> logged;  // prefixes of the lines logged for it
  };
  const std::string panic = "ERROR Panic in handler for ";
  const Case cases[] = {
      {"unknown method",
       R"({"id":7,"method":"nope"})",
       R"({"id":7,"error":{"code":-32601,"message":"method not found: nope"},"jsonrpc":"2.0"})",
       {}},
      {"names match exactly",
       R"({"id":8,"method":"Tick"})",
       R"({"id":8,"error":{"code":-32601,"message":"method not found: Tick"},"jsonrpc":"2.0"})",
       {}},
      {"unknown method text escaped",
       R"({"id":9,"method":"<x>"})",
       R"({"id":9,"error":{"code":-32601,"message":"method not found: \u003cx\u003e"},"jsonrpc":"2.0"})",
       {}},
      {"plain error, string id",
       R"({"id":"s1","method":"plain"})",
       R"({"id":"s1","error":{"code":-32603,"message":"boom"},"jsonrpc":"2.0"})",
       {}},
      {"RPCError unchanged",
       R"({"id":2,"method":"rpcerr"})",
       R"({"id":2,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"})",
       {}},
      {"RPCError with data",
       R"({"id":2,"method":"rpcdata"})",
       R"({"id":2,"error":{"code":-32000,"message":"with data","data":{"k":[1]}},"jsonrpc":"2.0"})",
       {}},
      {"empty result is null",
       R"({"id":5,"method":"empty"})",
       R"({"id":5,"result":null,"jsonrpc":"2.0"})",
       {}},
      {"handler throws",
       R"({"id":3,"method":"explode"})",
       R"({"id":3,"error":{"code":-32603,"message":"internal error: kaboom"},"jsonrpc":"2.0"})",
       {panic + "explode: kaboom\nStack: "}},
      {"handler throws a non-exception",
       R"({"id":4,"method":"throw42"})",
       R"({"id":4,"error":{"code":-32603,"message":"internal error: unknown error"},"jsonrpc":"2.0"})",
       {panic + "throw42: unknown error\nStack: "}},
      {"encoding the result throws",
       R"({"id":6,"method":"badresult"})",
       R"({"id":6,"error":{"code":-32603,"message":"internal error: encoder blew up"},"jsonrpc":"2.0"})",
       {panic + "badresult: encoder blew up\nStack: "}},
      {"unencodable result",
       R"({"id":10,"method":"nan"})",
       "",
       {"ERROR Failed to reply success: json: unsupported value: NaN"}},
      {"second registration answers",
       R"({"id":-5,"method":"twice"})",
       R"({"id":-5,"result":"second","jsonrpc":"2.0"})",
       {}},
      {"empty method name",
       R"({"id":"x<","method":""})",
       R"({"id":"x\u003c","result":"no name","jsonrpc":"2.0"})",
       {}},
      {"largest id",
       R"({"id":9223372036854775807,"method":"tick","params":[1]})",
       R"({"id":9223372036854775807,"result":"tock","jsonrpc":"2.0"})",
       {kTickLine}},
      {"null params",
       R"({"id":11,"method":"tick","params":null})",
       R"({"id":11,"result":"tock","jsonrpc":"2.0"})",
       {kTickLine}},
      {"object params",
       R"({"id":12,"method":"tick","params":{"a":{}}})",
       R"({"id":12,"result":"tock","jsonrpc":"2.0"})",
       {kTickLine}},
      {"params reach the handler",
       R"({"id":13,"method":"params","params":{"a":[1,2]}})",
       R"({"id":13,"result":"{\"a\":[1,2]}","jsonrpc":"2.0"})",
       {}},
      {"null params reach the handler",
       R"({"id":14,"method":"params","params":null})",
       R"({"id":14,"result":"null","jsonrpc":"2.0"})",
       {}},
      {"absent params reach the handler",
       R"({"id":15,"method":"params"})",
       R"({"id":15,"result":"\u003cabsent\u003e","jsonrpc":"2.0"})",
       {}},
  };
  for (const Case& c : cases) {
    // A new harness for each case starts with an empty log, so the line counts cover this case
    // only.
    Harness h;
    // Each request is followed by a tick: its answer shows the read task went on, and that
    // nothing else was sent in between.
    WriteAll(h.sp.peer(), Frame(c.request) + kFollowUp);
    // Only the unencodable result has no reply; there the next body read must already be the tick
    // answer.
    if (!c.response.empty()) {
      EXPECT_EQ(ReadBody(h.sp.peer()), c.response) << c.name;
    }
    EXPECT_EQ(ReadBody(h.sp.peer()), kTickAnswer) << c.name;
    std::vector<std::string> want = c.logged;
    want.push_back(kTickLine);
    // The tick answer has arrived by now, and requests are handled in order, so the lines of the
    // case and of the tick are all in the log and no wait is needed.
    ExpectLines(h.log.Lines(), want, c.name);
    // No handler outcome, not even an exception, may bring the connection down.
    EXPECT_FALSE(h.conn->Disconnected().Raised()) << c.name;
  }
}

TEST(RouterTest, PanicLineCarriesAStackTrace) {
  Harness h;
  WriteAll(h.sp.peer(), Frame(R"({"id":3,"method":"explode"})"));
  // The log is read straight after the answer, so this relies on the line being written before the
  // reply is sent.
  ASSERT_TRUE(ReadBody(h.sp.peer()));
  std::vector<std::string> lines = h.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "ERROR Panic in handler for explode: kaboom\nStack: ";
  ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  // The content of a trace depends on the build, so the test asks only for more than 10 characters
  // after the head.
  EXPECT_GT(lines[0].size(), head.size() + 10) << "no stack trace: " << lines[0];
}

TEST(RouterTest, NotificationsAreNeverAnswered) {
  struct Case {
    const char* name;
    std::string notification;
    std::vector<std::string> logged;
  };
  // The outcomes that log a failed reply for a request log nothing here, since no reply is tried:
  // the NaN result is silent. An exception is still logged, because the guard reports it whether
  // or not an answer is due.
  const Case cases[] = {
      {"unknown method", R"({"method":"nope"})", {}},
      {"null id", R"({"id":null,"method":"nope"})", {}},
      {"a known method runs its handler", R"({"method":"tick"})", {kTickLine}},
      {"plain error", R"({"method":"plain"})", {}},
      {"RPCError", R"({"method":"rpcerr"})", {}},
      {"unencodable result", R"({"method":"nan"})", {}},
      {"handler throws", R"({"method":"explode"})", {"ERROR Panic in handler for explode: kaboom"}},
  };
  for (const Case& c : cases) {
    Harness h;
    WriteAll(h.sp.peer(), Frame(c.notification) + kFollowUp);
    // The tick is the only request, so a reply wrongly sent for the notification would arrive
    // first and fail this comparison.
    EXPECT_EQ(ReadBody(h.sp.peer()), kTickAnswer) << c.name;
    std::vector<std::string> want = c.logged;
    want.push_back(kTickLine);
    ExpectLines(h.log.Lines(), want, c.name);
  }
}

TEST(RouterTest, RepliesOnAClosedConnectionAreLogged) {
  auto router = TestRouter();
  SocketPair sp;
  LogCapture log;
  auto conn =
      RPCConn::NewRPCConn(Context(), std::make_unique<MessageStream>(sp.TakeAgent()), router);
  ASSERT_TRUE(conn->Close().ok());
  struct Case {
    const char* method;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"nope", {"ERROR Failed to reply method not found: connection is closed"}},
      {"plain", {"ERROR Failed to reply error: connection is closed"}},
      {"rpcerr", {"ERROR Failed to reply error: connection is closed"}},
      {"tick", {kTickLine, "ERROR Failed to reply success: connection is closed"}},
  };
  // The log grows over all the cases, so each one compares only the lines added since the one
  // before.
  size_t seen = 0;
  for (const Case& c : cases) {
    RPCRequest req;
    req.method = c.method;
    req.id = RequestID::Number(1);
    // Called directly, because a closed connection reads no requests. The call runs on this
    // thread, so its lines are in the log when it returns. The tick handler still runs; only its
    // reply fails.
    router->Handle(Context(), conn, req);
    std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
              c.logged)
        << c.method;
    seen = lines.size();
  }
  std::weak_ptr<RPCConn> weak = conn;
  conn.reset();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST(RouterTest, ConnectionClosedWhileAHandlerRuns) {
  // Declared before the harness, so they are destroyed after it: the handler uses them by
  // reference until the connection is released.
  Signal started, release;
  auto router = TestRouter();
  router->Register("slow", [&](const Context&, const Conn&, const RPCRequest&) {
    started.Raise();
    // The wait is bounded, so a test that fails before the release cannot block the handler for
    // ever.
    release.WaitFor(kWait);
    return Text("late");
  });
  Harness h(router);
  WriteAll(h.sp.peer(), Frame(R"({"id":1,"method":"slow"})"));
  ASSERT_TRUE(started.WaitFor(kWait));
  // The handler is released only after Close has returned, so Close must not wait for a handler
  // that is still running.
  ASSERT_TRUE(h.conn->Close().ok());
  release.Raise();
  // No answer will come over the socket to wait for, so the log line itself marks the end of the
  // handler.
  EXPECT_TRUE(h.log.WaitForLines(1));
  EXPECT_EQ(h.log.Lines(),
            std::vector<std::string>{"ERROR Failed to reply success: connection is closed"});
  EXPECT_TRUE(support::ReadsEndOfStream(h.sp.peer()));
}

TEST(RouterTest, NoLockIsHeldWhileAHandlerRuns) {
  auto router = TestRouter();
  // The router owns the handler, so a shared_ptr captured in it would form a cycle and the router
  // would never be freed.
  std::weak_ptr<Router> weak = router;
  router->Register("extend", [weak](const Context&, const Conn&, const RPCRequest&) {
    // Registering from inside a handler deadlocks if the lookup lock were still held.
    weak.lock()->Register(
        "added", [](const Context&, const Conn&, const RPCRequest&) { return Text("here"); });
    return Text("done");
  });
  Harness h(router);
  // Both requests are sent at once. The second finds its method only because the first handler has
  // finished before the second lookup.
  WriteAll(h.sp.peer(),
           Frame(R"({"id":1,"method":"extend"})") + Frame(R"({"id":2,"method":"added"})"));
  EXPECT_EQ(ReadBody(h.sp.peer()), R"({"id":1,"result":"done","jsonrpc":"2.0"})");
  EXPECT_EQ(ReadBody(h.sp.peer()), R"({"id":2,"result":"here","jsonrpc":"2.0"})");
}

TEST(RouterTest, ConcurrentHandleAndRegister) {
  auto router = NewRouter();
  std::atomic<int> calls{0};
  router->Register("count", [&](const Context&, const Conn&, const RPCRequest&) {
    ++calls;
    return HandlerResult::Ok(json::Encodable());
  });
  SocketPair sp;
  auto conn =
      RPCConn::NewRPCConn(Context(), std::make_unique<MessageStream>(sp.TakeAgent()), router);
  // The connection is needed only as an argument. The messages are notifications, so nothing would
  // be sent on it anyway.
  conn->Close();
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      RPCRequest req;
      req.method = "count";
      req.notification = true;
      for (int i = 0; i < kRounds; ++i) router->Handle(Context(), conn, req);
    });
  }
  // Adds 200 new names while the other two threads look up "count", so changes to the table and
  // lookups overlap.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      router->Register("m" + std::to_string(i),
                       [](const Context&, const Conn&, const RPCRequest&) { return Text("x"); });
    }
  });
  for (auto& t : threads) t.join();
  // Two threads with 200 calls each make 400. A failed lookup would go unseen otherwise, since an
  // unknown method in a notification gives neither a reply nor a log line.
  EXPECT_EQ(calls.load(), 2 * kRounds);
  std::weak_ptr<RPCConn> weak = conn;
  conn.reset();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace hostagent::rpc
