/*
 * Drives a real Client against a loopback server and checks both what arrives on the wire and what
 * the client logs. MakeClient builds a client with a "ping" handler and a short retry interval,
 * and Start sets it dialling in the background. TestServer accepts the connection and hands it
 * over as a framed message stream, from which the tests read notifications and answers. As the
 * client works on its own tasks, tests wait for a log line or an incoming message before they take
 * the next step. Settings are changed before Start.
 */
#include "cli/client/network/client/client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rpc/router/router.h"
#include "pkg/rpc/stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

namespace hostagent::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using support::LogCapture;
using support::UnusedPort;

// The shared loopback server, its connections read as framed JSON-RPC.
class TestServer : public support::LoopbackServer {
 public:
  // EXPECT is used because a gtest ASSERT returns from the enclosing function, which a constructor
  // does not allow.
  explicit TestServer(uint16_t port = 0) : LoopbackServer(port) { EXPECT_TRUE(ok()); }

  // Waits for the next connection; null on timeout.
  std::unique_ptr<rpc::MessageStream> Accept(std::chrono::milliseconds timeout = 10s) {
    int c = LoopbackServer::Accept(timeout);
    if (c < 0) return nullptr;
    return std::make_unique<rpc::MessageStream>(c);
  }
  // Raw accepted descriptor, for tests that must stop reading.
  int AcceptRaw() { return LoopbackServer::Accept(); }
};

// Reads the next message, expecting a notification, and returns "method params".
std::string ReadNotification(rpc::MessageStream& s) {
  // Failures come back as text rather than as an assertion, so the caller's comparison prints what
  // went wrong. Absent params read as "-", which keeps them apart from an empty string.
  Result<rpc::Message> m = s.ReadMessage();
  if (!m.ok()) return "error: " + m.err.message();
  auto* req = std::get_if<rpc::RPCRequest>(&m.value);
  if (req == nullptr || !req->notification) return "not a notification";
  return req->method + " " + req->params.value_or("-");
}

// The number tells messages apart, so a test can check their order.
struct Beat {
  int n;
};
void WriteJSON(json::Writer& w, const Beat& b) {
  w.BeginObject();
  w.Key("n");
  w.Int(b.n);
  w.EndObject();
}

// JSON has no NaN, so encoding this value fails. That gives a message which cannot be sent even
// though the connection is healthy.
struct NotANumber {};
void WriteJSON(json::Writer& w, const NotANumber&) {
  w.Double(std::numeric_limits<double>::quiet_NaN());
}

std::shared_ptr<Client> MakeClient(const std::string& addr) {
  auto router = rpc::NewRouter();
  router->Register(
      "ping", [](const Context&, const std::shared_ptr<rpc::RPCConn>&, const rpc::RPCRequest&) {
        return rpc::HandlerResult::Ok(json::Encodable::Of(std::string("pong")));
      });
  auto c = NewClient(addr, router);
  // Replaces the default of five seconds, so that tests which need several failed dials finish
  // quickly.
  c->RetryInterval = 100ms;
  return c;
}

TEST(Client, ConnectsServesRequestsAndDeliversNotifications) {
  LogCapture log;
  TestServer server;
  auto c = MakeClient(server.Address());
  c->Start();
  auto s = server.Accept();
  ASSERT_TRUE(s);
  rpc::OutgoingMessage ping;
  ping.kind = rpc::OutgoingMessage::Kind::kRequest;
  ping.id = rpc::RequestID::Number(1);
  ping.method = "ping";
  ASSERT_TRUE(s->WriteMessage(ping).ok());
  Result<rpc::Message> answer = s->ReadMessage();
  ASSERT_TRUE(answer.ok()) << answer.err.message();
  auto* resp = std::get_if<rpc::RPCResponse>(&answer.value);
  ASSERT_NE(resp, nullptr);
  // The result is still raw JSON text, so the quotes belong to the expected value.
  EXPECT_EQ(resp->result.value_or(""), "\"pong\"");

  ASSERT_TRUE(
      c->Notify(Context::Background(), "system.heartbeat", json::Encodable::Of(Beat{1})).ok());
  EXPECT_EQ(ReadNotification(*s), "system.heartbeat {\"n\":1}");
  EXPECT_EQ(log.CountStarting("Connecting to server at " + server.Address() + "..."), 1u);
  EXPECT_EQ(log.CountStarting("Connected to server"), 1u);
  c->Stop();
  // The server sees the socket close.
  Result<rpc::Message> eof = s->ReadMessage();
  EXPECT_EQ(eof.err.kind(), ErrorKind::kEndOfStream) << eof.err.message();
  // The line is waited for, since it may be logged after the server has already seen the close.
  EXPECT_TRUE(log.WaitForStarting("Disconnected from server", 1));
}

TEST(Client, RedialsAboutOneSecondAfterServerCloses) {
  LogCapture log;
  TestServer server;
  auto c = MakeClient(server.Address());
  c->Start();
  auto s = server.Accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(log.WaitForStarting("Connected to server", 1));
  s.reset();  // server closes
  ASSERT_TRUE(log.WaitForStarting("Disconnected from server", 1));
  Clock::time_point lost = Clock::now();
  auto again = server.Accept();
  ASSERT_TRUE(again);
  auto gap = Clock::now() - lost;
  // A fixed pause of one second, not the five of a failed dial nor any other.
  EXPECT_GE(gap, 900ms);
  // The lower bound also rules out the 100ms RetryInterval set by MakeClient, which applies to
  // failed dials and not to a lost connection.
  EXPECT_LT(gap, 1900ms);
  EXPECT_EQ(log.CountStarting("Connecting to server at"), 2u);
  c->Stop();
}

TEST(Client, ServerDownRetriesAtInterval) {
  LogCapture log;
  uint16_t port = UnusedPort();
  auto c = MakeClient("127.0.0.1:" + std::to_string(port));
  c->Start();
  ASSERT_TRUE(log.WaitForStarting("Failed to connect to server: ", 3));
  c->Stop();
  // Tasks of earlier tests may still log; keep this client's lines only.
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> lines;
  for (const auto& l : log.Lines()) {
    if (l.find(addr) != std::string::npos) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Connecting to server at " + addr + "...");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's own wording after "connect: " is left to the next check.
  EXPECT_EQ(lines[1].rfind("Failed to connect to server: dial tcp " + addr + ": connect: ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find("connection refused. Retrying in 100ms..."), std::string::npos)
      << lines[1];
}

TEST(Client, MalformedAddressOnlyFailsToDial) {
  struct Case {
    const char* addr;
    const char* err;
  } cases[] = {
      {"no-port-here", "missing port in address"},
      {"127.0.0.1:99999", "dial tcp 127.0.0.1:99999: address 99999: invalid port"},
  };
  for (const auto& tc : cases) {
    LogCapture log;
    auto c = MakeClient(tc.addr);
    c->Start();
    // Dialled again and again, failing the same way each time.
    ASSERT_TRUE(log.WaitForStarting("Failed to connect to server: ", 2)) << tc.addr;
    c->Stop();
    size_t failures = 0;
    for (const auto& l : log.Lines()) {
      // Lines without this case's address are skipped, as they may come from a client of an
      // earlier test.
      if (l.rfind("Failed to connect to server: ", 0) != 0 ||
          l.find(tc.addr) == std::string::npos) {
        continue;
      }
      failures++;
      EXPECT_NE(l.find(tc.err), std::string::npos) << l;
    }
    EXPECT_GE(failures, 2u) << tc.addr;
  }
}

TEST(Client, MessagesQueuedDuringOutageArriveInOrder) {
  LogCapture log;
  uint16_t port = UnusedPort();
  auto c = MakeClient("127.0.0.1:" + std::to_string(port));
  c->Start();
  // Nothing listens on the port yet, so all five have to wait in the client's queue.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(c->Notify(Context::Background(), "m", json::Encodable::Of(Beat{i})).ok());
  }
  // A dial has to fail before the server opens on the same port; otherwise the first dial might
  // succeed and there would be no outage to test.
  ASSERT_TRUE(log.WaitForStarting("Failed to connect", 1));
  TestServer server(port);
  auto s = server.Accept();
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ReadNotification(*s), "m {\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(log.CountStarting("Dropping message"), 0u);
  c->Stop();
}

TEST(Client, DefaultSettings) {
  // Built with NewClient directly, because MakeClient overrides RetryInterval.
  auto c = NewClient("127.0.0.1:1", rpc::NewRouter());
  EXPECT_EQ(c->RetryInterval, std::chrono::seconds(5));
  EXPECT_EQ(c->MsgDropThreshold, std::chrono::minutes(10));
}

TEST(Client, DropsOnlyAfterOutageLongerThanThreshold) {
  LogCapture log;
  uint16_t port = UnusedPort();
  auto c = MakeClient("127.0.0.1:" + std::to_string(port));
  // Long enough for many failed dials at 100ms apart, so the messages must outlast ordinary
  // retries before they are given up.
  c->MsgDropThreshold = 1500ms;
  Clock::time_point created = Clock::now();
  c->Start();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(
        c->Notify(Context::Background(), "system.heartbeat", json::Encodable::Of(Beat{i})).ok());
  }
  ASSERT_TRUE(
      log.WaitForStarting("Dropping message system.heartbeat due to long disconnect", 3, 10s));
  EXPECT_GE(Clock::now() - created, 1500ms);
  // The backlog drains at once: all three drops come together.
  EXPECT_EQ(log.CountStarting("Dropping message system.heartbeat due to long disconnect"), 3u);
  c->Stop();
}

TEST(Client, FailedSendOnLiveLinkIsRetriedAndNotDropped) {
  LogCapture log;
  TestServer server;
  auto c = MakeClient(server.Address());
  // With this threshold almost any time spent disconnected would be enough for a drop, so a
  // message that survives shows that a failed send on a live link does not count as an outage.
  c->MsgDropThreshold = 1ms;
  c->Start();
  auto s = server.Accept();
  ASSERT_TRUE(s);
  // The line comes just before the connection is installed; with so short a threshold the
  // message must not reach the front before then.
  for (int i = 0; i < 1000 && !c->Connected(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c->Connected());
  ASSERT_TRUE(c->Notify(Context::Background(), "bad", json::Encodable::Of(NotANumber{})).ok());
  // Only one message was queued, so a second failure line proves that the same message was tried
  // again.
  ASSERT_TRUE(
      log.WaitForStarting("Failed to send message bad: json: unsupported value: NaN", 2, 10s));
  EXPECT_EQ(log.CountStarting("Dropping message"), 0u);
  c->Stop();
}

TEST(Client, NotifyOnFullQueueWaitsAndHonoursItsContext) {
  auto c = MakeClient("127.0.0.1:1");  // never started: nothing takes from the queue
  // The documented capacity, written out: a thousand notifications go in without waiting.
  for (size_t i = 0; i < 1000; i++) {
    ASSERT_TRUE(c->Notify(Context::Background(), "m", json::Encodable()).ok()) << i;
  }
  auto [timed, cancelTimed] = Context::WithTimeout(Context::Background(), 100ms);
  Clock::time_point start = Clock::now();
  // This is the 1001st notification, one more than the queue holds, so it can only wait until its
  // deadline passes.
  Error e = c->Notify(timed, "m", json::Encodable());
  EXPECT_EQ(e.message(), "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 90ms);
  cancelTimed();

  auto [cancelable, cancel] = Context::WithCancel(Context::Background());
  // The capture copies cancel under its own name, because before C++20 a lambda cannot capture a
  // structured binding directly. The delay lets the Notify below start waiting first.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_EQ(c->Notify(cancelable, "m", json::Encodable()).message(), "context canceled");
  // A std::thread that is destroyed while still joinable ends the program, so it is joined before
  // leaving the test.
  canceller.join();
}

TEST(Client, StopWhileSleepingAfterFailedDialMakesNoFurtherDial) {
  LogCapture log;
  uint16_t port = UnusedPort();
  auto c = MakeClient("127.0.0.1:" + std::to_string(port));
  c->RetryInterval = 300ms;
  c->Start();
  ASSERT_TRUE(log.WaitForStarting("Failed to connect", 1));
  c->Stop();
  size_t dials = log.CountStarting("Connecting to server at");
  // More than two retry intervals of 300ms, so a dial loop that had survived Stop would have
  // logged again by now.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(log.CountStarting("Connecting to server at"), dials);
}

TEST(Client, StopIsNotBlockedByAStuckWrite) {
  LogCapture log;
  TestServer server;
  auto c = MakeClient(server.Address());
  c->Start();
  int peer = server.AcceptRaw();  // never reads
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(log.WaitForStarting("Connected to server", 1));
  // 200 messages of 256 KiB make 50 MiB, far more than socket buffers normally take while the peer
  // reads nothing. The count also stays below the queue's capacity of 1000, so Notify itself does
  // not wait.
  std::string big(256 * 1024, 'x');
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(c->Notify(Context::Background(), "fill", json::Encodable::Of(big)).ok());
  }
  std::this_thread::sleep_for(500ms);  // the send task is now stuck in a write
  Clock::time_point start = Clock::now();
  c->Stop();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(log.WaitForStarting("Disconnected from server", 1));
  // AcceptRaw returns a bare descriptor with no stream to own it, so the test closes it.
  close(peer);
}

}  // namespace
}  // namespace hostagent::client
