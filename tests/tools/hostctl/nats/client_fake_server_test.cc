// The client against a fake server on a loopback socket that sends what a real one never
// would: every fault must end the link with an error and a redial, without a crash and without
// memory taken for the sizes the server claims.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/tools/hostctl/nats/alloc_probe.h"
#include "tests/tools/hostctl/nats/loop.h"
#include "tools/hostctl/nats/client.h"

namespace hostagent::nats {
namespace {

using namespace std::chrono_literals;
using Clock = Client::Clock;

// One end of the link that the test writes for the server.
class FakeServer {
 public:
  FakeServer() = default;
  ~FakeServer() {
    if (conn_ >= 0) close(conn_);
  }
  bool ok() const { return listener_.ok(); }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(listener_.Port()); }

  // Takes the client's next connection while the client runs.
  bool Accept(Client& c) {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    read_.clear();
    return RunUntil({&c}, [&] {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (poll(&p, 1, 0) == 1) conn_ = listener_.Accept(1s);
      return conn_ >= 0;
    });
  }
  bool Send(const std::string& s) {
    return conn_ >= 0 &&
           ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Runs the client until what it sent holds `text`.
  bool Await(Client& c, const std::string& text) {
    return RunUntil({&c}, [&] {
      char buf[4096];
      ssize_t n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) read_.append(buf, static_cast<size_t>(n));
      return read_.find(text) != std::string::npos;
    });
  }
  // The handshake as a server without TLS or authentication makes it.
  bool Handshake(Client& c, const std::string& info = "{\"max_payload\":1048576}") {
    return Accept(c) && Send("INFO " + info + "\r\n") && Await(c, "PING\r\n") && Send("PONG\r\n") &&
           RunUntil({&c}, [&] { return c.state() == State::kConnected; });
  }
  void Hangup() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  const std::string& Received() const { return read_; }

 private:
  support::LoopbackServer listener_;
  int conn_ = -1;
  std::string read_;
};

Options FastOptions(const std::string& url) {
  Options o;
  o.servers = ParseUrls(url).value;
  o.connectTimeout = 300ms;
  o.reconnectWait = 20ms;
  o.reconnectMaxWait = 100ms;
  return o;
}

struct Recorder {
  explicit Recorder(Client& c) {
    c.SetStateHandler([this](State s, const Error& err) {
      states.push_back(s);
      if (err) errors.push_back(err.message());
    });
  }
  std::string Last() const { return errors.empty() ? "" : errors.back(); }
  std::vector<State> states;
  std::vector<std::string> errors;
};

TEST(NatsFakeServer, GarbageFromTheServerEndsTheLinkCleanly) {
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    bool afterHandshake;  // sent once connected, else in place of the INFO
    std::string bytes;
    std::string err;
  } cases[] = {
      {"huge size", true, "MSG a 1 99999999999999\r\n", "exceeds the limit of 1048576"},
      {"size just over", true, "MSG a 1 1048577\r\n", "message of 1048577 bytes exceeds"},
      {"negative size", true, "MSG a 1 -1\r\n", "bad size"},
      {"missing fields", true, "MSG a\r\n", "malformed"},
      {"header size over total", true, "HMSG a 1 50 10\r\n", "bad header size"},
      {"body without its end", true, "MSG a 1 3\r\nabcdefgh\r\n", "not followed by CRLF"},
      {"binary", true, std::string("\x00\x01\xfe\xff\r\n", 6), "unknown operation"},
      {"endless line", true, std::string(70000, 'M'), "control line longer than 65536"},
      {"fatal -ERR", true, "-ERR 'Unknown Protocol Operation'\r\n",
       "server: Unknown Protocol Operation"},
      {"hang-up", true, "", "connection closed by the server"},
      {"INFO not JSON", false, "INFO {max_payload:1}\r\n", "INFO is not JSON"},
      {"INFO not an object", false, "INFO [1]\r\n", "INFO is not an object"},
      {"INFO with a negative max_payload", false, "INFO {\"max_payload\":-5}\r\n",
       "max_payload is not a positive integer"},
      {"message before the handshake", false, "INFO {}\r\nMSG a 1 1\r\nx\r\n",
       "a message before the handshake ended"},
      {"refused at CONNECT", false, "INFO {}\r\n-ERR 'Authorization Violation'\r\n",
       "server: Authorization Violation"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    ASSERT_TRUE(server.ok());
    Client client(FastOptions(server.Url()));
    Recorder rec(client);
    ASSERT_FALSE(client.Start(Clock::now()));
    if (c.afterHandshake) {
      ASSERT_TRUE(server.Handshake(client)) << c.name;
    } else {
      ASSERT_TRUE(server.Accept(client)) << c.name;
    }
    AllocProbe probe;
    if (c.bytes.empty()) {
      server.Hangup();
    } else {
      server.Send(c.bytes);
    }
    bool ended = RunUntil(
        {&client}, [&] { return client.state() == State::kReconnectWait; }, 5s);
    size_t largest = probe.Largest();
    ASSERT_TRUE(ended) << c.name;
    EXPECT_NE(rec.Last().find(c.err), std::string::npos) << c.name << ": " << rec.Last();
    EXPECT_TRUE(rec.Last().starts_with("nats: 127.0.0.1:")) << rec.Last();
    EXPECT_LT(largest, 256u * 1024) << c.name << ": an allocation of the claimed size";
    EXPECT_EQ(client.Fd(), -1) << c.name;
    // And the client comes back by itself.
    EXPECT_TRUE(server.Handshake(client)) << c.name << ": no redial";
  }
}

// What a server may send in the course of a link and must not end it: its PING is answered,
// a permissions error goes to its handler, a new INFO is taken.
TEST(NatsFakeServer, ServerPingsAndPermissionErrorsKeepTheLink) {
  signal(SIGPIPE, SIG_IGN);
  FakeServer server;
  ASSERT_TRUE(server.ok());
  Client client(FastOptions(server.Url()));
  Recorder rec(client);
  std::vector<std::string> serverErrors;
  client.SetServerErrorHandler([&](const std::string& e) { serverErrors.push_back(e); });
  ASSERT_FALSE(client.Start(Clock::now()));
  ASSERT_TRUE(server.Handshake(client));
  // The CONNECT carries what the server needs to know, and no password when none was given.
  EXPECT_NE(server.Received().find("CONNECT {\"verbose\":false,\"pedantic\":false"),
            std::string::npos)
      << server.Received();
  EXPECT_NE(server.Received().find("\"headers\":true"), std::string::npos);
  EXPECT_EQ(server.Received().find("\"pass\""), std::string::npos);
  ASSERT_TRUE(server.Send("PING\r\n"));
  ASSERT_TRUE(server.Await(client, "PONG\r\n"));
  ASSERT_TRUE(
      server.Send("-ERR 'Permissions Violation for Publish to \"hostctl.x\"'\r\n"
                  "INFO {\"max_payload\":2048}\r\n+OK\r\n"));
  ASSERT_TRUE(RunUntil({&client}, [&] { return !serverErrors.empty(); }));
  RunFor({&client}, 50ms);
  EXPECT_EQ(serverErrors[0], "Permissions Violation for Publish to \"hostctl.x\"");
  EXPECT_EQ(client.state(), State::kConnected);
  EXPECT_EQ(client.MaxPayload(), 2048u);
  EXPECT_TRUE(rec.errors.empty()) << rec.Last();
}

// The servers of a list are tried in turn; one that refuses, or that never finishes the
// handshake, costs at most the connect timeout before the next is tried.
TEST(NatsFakeServer, DialMovesOnFromDeadAndSilentServers) {
  signal(SIGPIPE, SIG_IGN);
  FakeServer silent, live;
  ASSERT_TRUE(silent.ok() && live.ok());
  const std::string refused = "nats://127.0.0.1:" + std::to_string(support::UnusedPort());
  Client client(FastOptions(refused + "," + silent.Url() + "," + live.Url()));
  Recorder rec(client);
  auto start = Clock::now();
  ASSERT_FALSE(client.Start(Clock::now()));
  ASSERT_TRUE(silent.Accept(client));
  ASSERT_TRUE(live.Handshake(client));
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_EQ(rec.errors.size(), 2u);
  EXPECT_NE(rec.errors[0].find("dial: connect: connection refused"), std::string::npos)
      << rec.errors[0];
  EXPECT_NE(rec.errors[1].find("handshake timed out after 300ms"), std::string::npos)
      << rec.errors[1];
  EXPECT_EQ(client.ServerAddress(), "127.0.0.1:" + live.Url().substr(live.Url().rfind(':') + 1));
}

// Output that the server does not take piles up only to the bound; past it a publish fails,
// and nothing else is lost.
TEST(NatsFakeServer, OutputIsBounded) {
  signal(SIGPIPE, SIG_IGN);
  FakeServer server;
  ASSERT_TRUE(server.ok());
  Options o = FastOptions(server.Url());
  o.maxOutput = 1 << 20;
  Client client(o);
  ASSERT_FALSE(client.Start(Clock::now()));
  ASSERT_TRUE(server.Handshake(client));
  // The server reads nothing more: the socket's buffers fill, then the client's own.
  const std::string payload(60000, 'p');
  Error err;
  int sent = 0;
  for (; sent < 1000 && !err; sent++) err = client.Publish("fill", payload);
  ASSERT_TRUE(err) << "no bound after " << sent << " publishes";
  EXPECT_NE(err.message().find("nats: output buffer full"), std::string::npos) << err.message();
  EXPECT_LE(client.OutputPending(), o.maxOutput);
  // A chunked message that would not fit whole queues none of its chunks.
  size_t before = client.OutputPending();
  Error chunked = client.PublishChunked("fill", std::string(3 << 20, 'c'), "id-1");
  EXPECT_NE(chunked.message().find("nats: output buffer full"), std::string::npos)
      << chunked.message();
  EXPECT_EQ(client.OutputPending(), before);
  EXPECT_EQ(client.state(), State::kConnected);
}

// A handler may close the client from inside the client's own calls: a request's done handler
// when the link is lost, a state handler when a redial begins. The client stays closed, with no
// socket and no redial.
TEST(NatsFakeServer, HandlersMayCloseTheClient) {
  signal(SIGPIPE, SIG_IGN);
  for (bool fromDone : {true, false}) {
    FakeServer server;
    ASSERT_TRUE(server.ok());
    Client client(FastOptions(server.Url()));
    client.SetStateHandler([&](State s, const Error&) {
      if (!fromDone && s == State::kConnecting && server.Received().size() > 0) client.Close();
    });
    ASSERT_FALSE(client.Start(Clock::now()));
    ASSERT_TRUE(server.Handshake(client));
    Error end;
    Client::RequestOptions ro;
    ro.timeout = 5s;
    ASSERT_TRUE(client
                    .Request(
                        "q", "", ro, nullptr,
                        [&](const Error& e) {
                          end = e;
                          if (fromDone) client.Close();
                        },
                        Clock::now())
                    .ok());
    server.Hangup();
    ASSERT_TRUE(RunUntil(
        {&client}, [&] { return client.state() == State::kClosed; }, 5s))
        << fromDone;
    RunFor({&client}, 300ms);
    EXPECT_EQ(client.state(), State::kClosed) << fromDone;
    EXPECT_EQ(client.Fd(), -1) << fromDone;
    EXPECT_TRUE(end.Is(ErrorKind::kConnClosed)) << end.message();
    EXPECT_TRUE(client.Publish("q", "").Is(ErrorKind::kConnClosed));
  }
}

}  // namespace
}  // namespace hostagent::nats
