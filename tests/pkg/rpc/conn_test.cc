// The RPC connection over a socket pair whose other end plays the server.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/context/signal.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/conn.h"
#include "tests/pkg/rpc/socket_peer.h"
#include "tests/support/frames.h"
#include "tests/support/log_capture.h"

namespace hostagent::rpc {
namespace {

using support::Frame;
using support::kWait;
using support::LogCapture;
using support::ReadBody;
using support::ReadsEndOfStream;
using support::WaitReadable;
using support::WriteAll;
using testing::Eventually;
using testing::SocketPair;
using namespace std::chrono_literals;

// A value whose encoding can be made to fail: with NaN or an infinity in v, the writer reports an
// unsupported value and the send has to give up.
struct Num {
  double v;
};
void WriteJSON(json::Writer& w, const Num& n) {
  w.Double(n.v);
}

// Lets each test supply its handler as a lambda. Handle catches nothing, so an exception thrown by
// the function reaches the connection, which PeerTextInLogLinesIsEscaped relies on.
class FuncHandler : public RequestHandler {
 public:
  using Fn =
      std::function<void(const Context&, const std::shared_ptr<RPCConn>&, const RPCRequest&)>;
  explicit FuncHandler(Fn fn) : fn_(std::move(fn)) {}
  void Handle(const Context& ctx, const std::shared_ptr<RPCConn>& conn,
              const RPCRequest& req) override {
    fn_(ctx, conn, req);
  }

 private:
  Fn fn_;
};

// Answers every request with its own method name.
std::shared_ptr<RequestHandler> Echo() {
  return std::make_shared<FuncHandler>(
      [](const Context& ctx, const std::shared_ptr<RPCConn>& conn, const RPCRequest& req) {
        // A notification carries no id and expects no answer, so echoing one would put an extra
        // frame on the wire.
        if (!req.notification) conn->SendResult(ctx, req.id, json::Encodable::Of(req.method));
      });
}

// The body alone, without the length header, to match what ReadBody returns. The method goes in
// unescaped, so pass only names that need no JSON escaping.
std::string Answer(int id, const std::string& method) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":\"" + method + "\",\"jsonrpc\":\"2.0\"}";
}

std::string Req(int id, const std::string& method) {
  return Frame("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
               "\"}");
}

// "YYYY/MM/DD HH:MM:SS " + message starting with `prefix` + one final newline.
bool HasLineFormat(const std::string& line, const std::string& prefix) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  // The length check comes first so that the loop and the compare stay inside the line. The stamp
  // takes 20 characters and the newline one, so with the 21-character prefix "rpc: protocol error:
  // " a line needs at least 42.
  if (line.size() < shape.size() + prefix.size() + 1 || line.back() != '\n') return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  // The first newline must also be the last character; text from the peer that split the entry in
  // two would fail here.
  return line.compare(shape.size(), prefix.size(), prefix) == 0 &&
         line.find('\n') == line.size() - 1;
}

// One connection under test; the log is captured for the harness's lifetime.
struct Harness {
  // The socket pair and the log capture are members, so both exist before this body starts the
  // connection, and even its earliest log line is captured.
  explicit Harness(std::shared_ptr<RequestHandler> h, Context ctx = Context::Background()) {
    conn = RPCConn::NewRPCConn(ctx, std::make_unique<MessageStream>(sp.TakeAgent()), h);
  }
  // Waiting here keeps the read task from running a handler after the test's locals are gone. That
  // holds only if whatever a handler captures by reference is declared before the Harness, since
  // locals are destroyed in reverse order.
  ~Harness() {
    // conn is already null if the test released it. If the test only closed it, this second Close
    // just returns an error, which is ignored.
    if (conn) {
      conn->Close();
      ReleaseAndWait();
    }
  }
  // Drops the test's hold and waits until the read task has let go as well.
  bool ReleaseAndWait() {
    // The weak pointer observes the connection without keeping it alive, so it expires only when
    // the last holder, the read task included, has let go. False means something still held it
    // when the wait ran out.
    std::weak_ptr<RPCConn> weak = conn;
    conn.reset();
    return Eventually([&] { return weak.expired(); });
  }

  SocketPair sp;
  LogCapture log;
  std::shared_ptr<RPCConn> conn;
};

TEST(RPCConnTest, ReadEndings) {
  struct Case {
    const char* name;
    std::string input;
    bool peerCloses;     // the peer closes after sending `input`
    bool wantLogLine;    // one protocol-error line
    const char* inLine;  // a part of that line's text
  };
  // A peer that goes away, at whatever point, is an ordinary ending and logs nothing. A framed
  // body that stops inside its JSON value is treated the same way, even though the peer is still
  // there; other malformed input logs one line.
  const Case cases[] = {
      {"peer closes", "", true, false, ""},
      {"peer closes inside the headers", "Content-Length: 4", true, false, ""},
      {"peer closes inside the body", "Content-Length: 40\r\n\r\n{\"id\"", true, false, ""},
      {"body ends inside its value", Frame("{\"method\":\"m\"") + "more", false, false, ""},
      {"body not JSON", Frame("nope"), false, true, ""},
      {"no length", "content-length: 2\r\n\r\n{}", false, true, "Content-Length"},
      {"bad line ending", "Content-Length: 2\r\r\n", false, true, "CR LF"},
      {"batch", Frame("[]"), false, true, "batch"},
      {"fraction id", Frame(R"({"id":1.5,"method":"m"})"), false, true, "id"},
      {"method a number", Frame(R"({"id":1,"method":5})"), false, true, "method"},
  };
  for (const Case& c : cases) {
    Harness h(Echo());
    WriteAll(h.sp.peer(), c.input);
    if (c.peerCloses) h.sp.ClosePeer();
    ASSERT_TRUE(h.conn->Disconnected().WaitFor(kWait)) << c.name;
    // Only a peer end that is still open can be read. End of stream there shows that the
    // connection closed its own socket.
    if (!c.peerCloses) {
      EXPECT_TRUE(ReadsEndOfStream(h.sp.peer())) << c.name << ": socket left open";
    }
    // The log is read only after the read task has let go, so a line it writes late is not missed.
    EXPECT_TRUE(h.ReleaseAndWait()) << c.name << ": the read task still holds the connection";
    std::vector<std::string> raw = h.log.RawLines();
    if (!c.wantLogLine) {
      EXPECT_TRUE(raw.empty()) << c.name << ": " << raw.front();
      continue;
    }
    ASSERT_EQ(raw.size(), 1u) << c.name;
    EXPECT_TRUE(HasLineFormat(raw[0], "rpc: protocol error: ")) << c.name << ": " << raw[0];
    // An empty inLine is found at position 0 in any text, so for "body not JSON" only the line's
    // format is checked.
    EXPECT_NE(raw[0].find(c.inLine), std::string::npos) << c.name << ": " << raw[0];
  }
}

// Whatever the peer sends, the connection answers, stays silent or closes with at most one
// protocol-error line; it never crashes or hangs. Inputs are seeded mutations of valid traffic.
TEST(RPCConnTest, ArbitraryInputEndsCleanly) {
  // Two requests, a notification and a response nobody waits for, so that the edits fall on each
  // kind of message and on the headers between them.
  const std::string valid = Req(1, "a") + Frame(R"({"method":"n","params":[1,{"x":null}]})") +
                            Frame(R"({"id":"s","result":{"k":-1.5e3}})") + Req(2, "b");
  // The seed is fixed and the standard defines mt19937's output, so a failing round number leads
  // back to the same input.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    std::string input = valid;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % input.size();
      switch (rng() % 4) {
        case 0:
          input[pos] = static_cast<char>(rng() % 256);
          break;
        case 1:
          input.erase(pos, 1 + rng() % 8);
          break;
        case 2:
          // The literal has 13 characters plus its terminating zero, and rng() % 14 yields 0 to
          // 13, so a NUL byte can be inserted as well.
          input.insert(pos, 1, "\r\n{}[]\":0-9, "[rng() % 14]);
          break;
        default:
          input.resize(pos);
          break;
      }
      // An erase or a cut at position 0 can leave nothing, and the next rng() % input.size() would
      // then divide by zero.
      if (input.empty()) input = "x";
    }
    Harness h(Echo());
    WriteAll(h.sp.peer(), input);
    ::shutdown(h.sp.peer(), SHUT_WR);
    // Only the peer's sending side was shut down. The connection sees the end of input and must
    // finish, while its answers can still be read below.
    ASSERT_TRUE(h.conn->Disconnected().WaitFor(kWait)) << "round " << round;
    // Everything that came back is whole frames, up to the close.
    while (auto body = ReadBody(h.sp.peer(), 1s)) {
      // rfind with position 0 tests for a prefix. Echo sends only results, and their first member
      // is the id.
      EXPECT_EQ(body->rfind("{\"id\":", 0), 0u) << "round " << round << ": " << *body;
    }
    EXPECT_TRUE(h.ReleaseAndWait()) << "round " << round;
    int protocolErrors = 0;
    for (const std::string& line : h.log.Lines()) {
      if (line.rfind("rpc: protocol error: ", 0) == 0) {
        ++protocolErrors;
      } else {
        EXPECT_EQ(line.rfind("rpc: ignored response with id ", 0), 0u) << line;
      }
    }
    EXPECT_LE(protocolErrors, 1) << "round " << round;
  }
}

TEST(RPCConnTest, CloseWhileReadingAndTwice) {
  Harness h(Echo());
  // Nothing has been sent, so nothing may come back; the pause also gives the read task time to
  // block in its read before Close is called.
  ASSERT_TRUE(WaitReadable(h.sp.peer(), 50ms) == false);  // the read task is waiting for data
  EXPECT_TRUE(h.conn->Close().ok());
  EXPECT_TRUE(h.conn->Disconnected().Raised());
  EXPECT_TRUE(h.conn->Close().Is(ErrorKind::kConnClosed));
  EXPECT_EQ(h.conn->Close().message(), ErrConnClosed().message());
  EXPECT_TRUE(ReadsEndOfStream(h.sp.peer()));
  EXPECT_TRUE(h.ReleaseAndWait());
  EXPECT_TRUE(h.log.Lines().empty());
}

TEST(RPCConnTest, ConcurrentClosesCloseOnce) {
  Harness h(Echo());
  std::atomic<int> succeeded{0}, refused{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) {
    // Each thread adds to at most one counter, and an unexpected error adds to neither. The totals
    // 1 and 7 therefore account for all eight calls.
    closers.emplace_back([&] {
      Error err = h.conn->Close();
      if (err.ok()) {
        ++succeeded;
      } else if (err.Is(ErrorKind::kConnClosed)) {
        ++refused;
      }
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_TRUE(h.ReleaseAndWait());
  EXPECT_TRUE(h.log.Lines().empty());
}

TEST(RPCConnTest, SendAfterCloseWritesNothing) {
  Harness h(Echo());
  ASSERT_TRUE(h.conn->Close().ok());
  Context ctx;
  EXPECT_TRUE(h.conn->SendNotification(ctx, "n", json::Encodable()).Is(ErrorKind::kConnClosed));
  EXPECT_TRUE(h.conn->SendResult(ctx, RequestID::Number(1), json::Encodable::Of("x"))
                  .Is(ErrorKind::kConnClosed));
  EXPECT_TRUE(h.conn->SendError(ctx, RequestID::Number(1), RPCError{1, "e", {}})
                  .Is(ErrorKind::kConnClosed));
  // End of stream is the first thing the peer reads, so none of the three refused sends left even
  // a header behind.
  EXPECT_TRUE(ReadsEndOfStream(h.sp.peer())) << "bytes were written after the close";
}

TEST(RPCConnTest, ResponsesFromThePeerAreDropped) {
  Harness h(Echo());
  // Five responses to calls that were not made, then one request. They cover the largest uint64_t,
  // string ids with characters that need escaping, and a response with no id, which is logged as
  // id 0.
  std::string in =
      Frame(R"({"id":7,"result":1})") + Frame(R"({"id":18446744073709551615,"error":{"code":1}})") +
      Frame(R"({"jsonrpc":"2.0","id":"abc","result":null})") +
      Frame(R"({"id":"a\"b\n\u0001","result":2})") + Frame(R"({"result":3})") + Req(1, "after");
  WriteAll(h.sp.peer(), in);
  // Nothing was answered to the responses: the first frame out is the answer to the request.
  EXPECT_EQ(ReadBody(h.sp.peer()), Answer(1, "after"));
  // Messages are handled in order, so once the answer to the last frame has been read, the lines
  // for the five before it are already in the log.
  std::vector<std::string> want = {
      "rpc: ignored response with id 7: no request is waiting for it",
      "rpc: ignored response with id 18446744073709551615: no request is waiting for it",
      "rpc: ignored response with id \"abc\": no request is waiting for it",
      "rpc: ignored response with id \"a\\\"b\\n\\u0001\": no request is waiting for it",
      "rpc: ignored response with id 0: no request is waiting for it",
  };
  EXPECT_EQ(h.log.Lines(), want);
  EXPECT_FALSE(h.conn->Disconnected().Raised());
}

// Ids, methods and header values come from the peer. In a log line they must not carry
// characters that a terminal acts on or that reorder the text an operator reads, whether they
// arrive raw or as JSON escapes.
TEST(RPCConnTest, PeerTextInLogLinesIsEscaped) {
  // Throwing makes the connection log the method name, which brings that peer text into a log
  // line. The expected lines show that the exception's own text, "boom", is not part of it.
  auto failing =
      std::make_shared<FuncHandler>([](const Context&, const std::shared_ptr<RPCConn>&,
                                       const RPCRequest&) { throw std::runtime_error("boom"); });
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the one log line, without its time stamp
  };
  const std::string ignored = "rpc: ignored response with id ";
  const std::string noRequest = ": no request is waiting for it";
  const std::string failed = "rpc: request handler failed for method ";
  const std::string badLength = "rpc: protocol error: invalid Content-Length value ";
  // Some literals are split after \xAE because a hex escape takes in all the hex digits that
  // follow: joined, the "e" of "exe" or the "5" would become part of the escape.
  const Case cases[] = {
      {"id with raw DEL", Frame("{\"id\":\"a\x7f\",\"result\":1}"),
       ignored + R"("a\u007f")" + noRequest},
      {"id with escaped DEL", Frame(R"({"id":"a\u007f","result":1})"),
       ignored + R"("a\u007f")" + noRequest},
      {"id with raw C1", Frame("{\"id\":\"\xC2\x85\xC2\x9B[2J\",\"result\":1}"),
       ignored + R"("\u0085\u009b[2J")" + noRequest},
      {"id with escaped C1", Frame(R"({"id":"\u0080\u009f","result":1})"),
       ignored + R"("\u0080\u009f")" + noRequest},
      {"id with raw override",
       Frame("{\"id\":\"txt\xE2\x80\xAE"
             "exe\",\"result\":1}"),
       ignored + R"("txt\u202eexe")" + noRequest},
      {"id with escaped isolates", Frame(R"({"id":"\u2066x\u2069\u202a","result":1})"),
       ignored + R"("\u2066x\u2069\u202a")" + noRequest},
      // The reader has already replaced the byte with U+FFFD, a printable character.
      {"id with invalid UTF-8", Frame("{\"id\":\"a\xff\",\"result\":1}"),
       ignored + "\"a\xEF\xBF\xBD\"" + noRequest},
      {"method with raw override", Frame("{\"id\":1,\"method\":\"m\xE2\x80\xAE\"}"),
       failed + R"("m\u202e")"},
      {"method with escaped DEL and C1", Frame(R"({"id":1,"method":"\u007f\u0085"})"),
       failed + R"("\u007f\u0085")"},
      {"notification method with isolate", Frame("{\"method\":\"\xE2\x81\xA8n\"}"),
       failed + R"("\u2068n")"},
      {"length with DEL", "Content-Length: 5\x7f\r\n\r\n", badLength + R"("5\u007f")"},
      {"length with override",
       "Content-Length: \xE2\x80\xAE"
       "5\r\n\r\n",
       badLength + R"("\u202e5")"},
      {"length with C1", "Content-Length: 5\xC2\x9B\r\n\r\n", badLength + R"("5\u009b")"},
      {"length not UTF-8", "Content-Length: \xff\r\n\r\n", badLength + R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    Harness h(failing);
    WriteAll(h.sp.peer(), c.input);
    // The read task writes the line in its own time, so wait for it before calling front(), which
    // needs at least one line.
    ASSERT_TRUE(h.log.WaitForLines(1)) << c.name;
    EXPECT_EQ(h.log.Lines().front(), c.want) << c.name;
  }
}

TEST(RPCConnTest, SlowHandlerDelaysTheNextRequest) {
  Signal started, release;
  std::mutex mu;
  std::vector<std::string> order;
  auto handler = std::make_shared<FuncHandler>(
      [&](const Context& ctx, const std::shared_ptr<RPCConn>& conn, const RPCRequest& req) {
        {
          // The lock covers only the push. Held across the wait on release, it would block the
          // test thread when that looks at order, before it gets to raise release.
          std::lock_guard<std::mutex> lock(mu);
          order.push_back("begin " + req.method);
        }
        if (req.method == "slow") {
          started.Raise();
          release.WaitFor(kWait);
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          // Recorded before the answer goes out, so that when the peer has read answer 2, all four
          // entries are in place.
          order.push_back("end " + req.method);
        }
        conn->SendResult(ctx, req.id, json::Encodable::Of(req.method));
      });
  Harness h(handler);
  WriteAll(h.sp.peer(), Req(1, "slow") + Req(2, "fast"));
  ASSERT_TRUE(started.WaitFor(kWait));
  // While the first handler runs, the second request waits unread and nothing is answered.
  EXPECT_FALSE(WaitReadable(h.sp.peer(), 200ms));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(order, std::vector<std::string>{"begin slow"});
  }
  release.Raise();
  EXPECT_EQ(ReadBody(h.sp.peer()), Answer(1, "slow"));
  EXPECT_EQ(ReadBody(h.sp.peer()), Answer(2, "fast"));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"begin slow", "end slow", "begin fast", "end fast"}));
}

TEST(RPCConnTest, NotificationsWhileAHandlerRunsArriveWhole) {
  Signal started, release;
  const std::string bigResult(300 * 1024, 'r');
  auto handler = std::make_shared<FuncHandler>(
      [&](const Context& ctx, const std::shared_ptr<RPCConn>& conn, const RPCRequest& req) {
        started.Raise();
        release.WaitFor(kWait);
        conn->SendResult(ctx, req.id, json::Encodable::Of(bigResult));
      });
  Harness h(handler);
  WriteAll(h.sp.peer(), Req(1, "work"));
  ASSERT_TRUE(started.WaitFor(kWait));

  // A notification sent while the handler runs goes out at once.
  Context ctx;
  // Sent from the test's thread while the handler blocks the read task, so sending must not depend
  // on that task or wait for the handler.
  ASSERT_TRUE(h.conn->SendNotification(ctx, "early", json::Encodable::Of("e")).ok());
  EXPECT_EQ(ReadBody(h.sp.peer()), R"({"jsonrpc":"2.0","method":"early","params":"e"})");

  // Then several senders race the handler's large response; every frame must arrive intact.
  constexpr int kThreads = 4, kPerThread = 25;
  // Senders finish in no fixed order, so the frames are compared as a multiset: 1 response and 4 *
  // 25 notifications, 101 in all.
  std::multiset<std::string> want;
  want.insert(R"({"id":1,"result":")" + bigResult + R"(","jsonrpc":"2.0"})");
  std::vector<std::string> payloads;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // Thread 2, note 3 gives "2-3:" and 23000 times "c", stored at index 2 * 25 + 3 = 53. With a
      // letter per thread and a length per note, mixed or cut frames cannot match an expected one.
      std::string p = std::to_string(t) + "-" + std::to_string(i) + ":" +
                      std::string(20000 + 1000 * i, static_cast<char>('a' + t));
      want.insert(R"({"jsonrpc":"2.0","method":"note","params":")" + p + R"("})");
      payloads.push_back(p);
    }
  }
  std::multiset<std::string> got;
  // Reads while the others write; otherwise the socket buffers would fill and the senders would
  // block before join. If a body fails to arrive it stops early, and the comparison at the end
  // fails instead of waiting on.
  std::thread reader([&] {
    for (size_t i = 0; i < want.size(); ++i) {
      auto body = ReadBody(h.sp.peer());
      if (!body) return;
      got.insert(*body);
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // An Error converts to true when it holds a failure, so this counts the sends that failed.
        if (h.conn->SendNotification(ctx, "note",
                                     json::Encodable::Of(payloads[t * kPerThread + i]))) {
          ++failures;
        }
      }
    });
  }
  release.Raise();
  for (auto& s : senders) s.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // A plain comparison under EXPECT_TRUE, because EXPECT_EQ would print both sets, megabytes of
  // payload, when they differ.
  EXPECT_TRUE(got == want) << "frames were lost, cut or interleaved";
}

TEST(RPCConnTest, CloseDoesNotWaitForAStuckWrite) {
  Harness h(Echo());
  // The peer never reads, so this write fills the socket buffers and blocks.
  std::string big(16 * 1024 * 1024, 's');
  Error sent;
  std::thread sender(
      [&] { sent = h.conn->SendNotification(Context(), "big", json::Encodable::Of(big)); });
  // Gives the sender time to get stuck in its write. The join below must come before sent is read,
  // since the other thread assigns it.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.conn->Close().ok());  // hangs here if Close waited for the write
  sender.join();
  EXPECT_TRUE(sent.Is(ErrorKind::kConnClosed)) << sent.message();
}

TEST(RPCConnTest, FailedWriteLeavesTheConnectionOpen) {
  std::atomic<int> handled{0};
  auto handler = std::make_shared<FuncHandler>(
      [&](const Context&, const std::shared_ptr<RPCConn>&, const RPCRequest&) { ++handled; });
  Harness h(handler);
  // From here on the connection's writes fail, but the peer can still send, which separates a
  // broken write side from a closed connection.
  ASSERT_EQ(::shutdown(h.sp.peer(), SHUT_RD), 0);  // the peer reads no more
  Error first = h.conn->SendNotification(Context(), "a", json::Encodable());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first.Is(ErrorKind::kConnClosed)) << first.message();
  // The second send reports the same error as the first, and still not kConnClosed, since nobody
  // has closed the connection.
  EXPECT_EQ(h.conn->SendNotification(Context(), "b", json::Encodable()).message(), first.message());
  // Reading goes on.
  WriteAll(h.sp.peer(), Req(1, "x"));
  EXPECT_TRUE(Eventually([&] { return handled.load() == 1; }));
  EXPECT_FALSE(h.conn->Disconnected().Raised());
}

TEST(RPCConnTest, UnencodableValuesSendNothing) {
  Harness h(Echo());
  Error err = h.conn->SendNotification(Context(), "n", json::Encodable::Of(Num{std::nan("")}));
  EXPECT_TRUE(err.Is(ErrorKind::kUnsupportedValue)) << err.message();
  err = h.conn->SendResult(Context(), RequestID::Number(1), json::Encodable::Of(Num{-INFINITY}));
  EXPECT_TRUE(err.Is(ErrorKind::kUnsupportedValue)) << err.message();
  // The first frame the peer reads is this one, which proves that the two failed sends wrote
  // nothing, not even a length header. An empty Encodable leaves params out.
  ASSERT_TRUE(h.conn->SendNotification(Context(), "ok", json::Encodable()).ok());
  EXPECT_EQ(ReadBody(h.sp.peer()), R"({"jsonrpc":"2.0","method":"ok"})");
}

TEST(RPCConnTest, CancelledContextLeavesTheConnectionOpen) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> sawCancelled{false};
  auto handler = std::make_shared<FuncHandler>(
      [&](const Context& c, const std::shared_ptr<RPCConn>& conn, const RPCRequest& req) {
        sawCancelled = c.Done();
        conn->SendResult(c, req.id, json::Encodable::Of(req.method));
      });
  Harness h(handler, ctx);
  // Cancelled before the request is written, so the handler is certain to see Done() as true. Its
  // answer, sent with that same context, must still go out: cancelling neither stops a send nor
  // closes the connection.
  cancel();
  WriteAll(h.sp.peer(), Req(4, "still"));
  EXPECT_EQ(ReadBody(h.sp.peer()), Answer(4, "still"));
  EXPECT_TRUE(sawCancelled.load()) << "the handler did not get the connection's context";
  EXPECT_FALSE(h.conn->Disconnected().Raised());
}

TEST(RPCConnTest, TheReadTaskHoldsTheConnection) {
  Harness h(Echo());
  std::weak_ptr<RPCConn> weak = h.conn;
  // With conn null, the Harness destructor neither closes nor waits, so the test has to end the
  // read task itself. Closing the peer does that, and the last check waits until the connection is
  // gone.
  h.conn.reset();  // only the read task holds it now
  WriteAll(h.sp.peer(), Req(2, "alive"));
  EXPECT_EQ(ReadBody(h.sp.peer()), Answer(2, "alive"));
  EXPECT_FALSE(weak.expired());
  h.sp.ClosePeer();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace hostagent::rpc
