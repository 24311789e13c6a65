// The client against a real nats-server, each case with its own server on a free port.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/hostctl/nats/loop.h"
#include "tests/tools/hostctl/nats/nats_server.h"
#include "tools/hostctl/nats/chunk.h"
#include "tools/hostctl/nats/client.h"

namespace hostagent::nats {
namespace {

using namespace std::chrono_literals;
using Clock = Client::Clock;

// Options for a test: short pauses, so a redial is seen in a fraction of a second.
Options TestOptions(const std::string& url) {
  Options o;
  Result<std::vector<ServerUrl>> urls = ParseUrls(url);
  EXPECT_TRUE(urls.ok()) << urls.err.message();
  o.servers = urls.value;
  o.connectTimeout = 2s;
  o.reconnectWait = 50ms;
  o.reconnectMaxWait = 200ms;
  return o;
}

// A client that records its states and errors.
struct Probe {
  explicit Probe(Options o) : client(std::move(o)) {
    client.SetStateHandler([this](State s, const Error& err) {
      states.push_back(s);
      if (err) errors.push_back(err.message());
      if (s == State::kConnected) connects++;
    });
    client.SetServerErrorHandler([this](const std::string& e) { serverErrors.push_back(e); });
  }
  bool Connect(std::chrono::milliseconds timeout = 10s) {
    if (client.state() == State::kIdle) {
      EXPECT_FALSE(client.Start(Clock::now()));
    }
    return RunUntil(
        {&client}, [&] { return client.state() == State::kConnected; }, timeout);
  }
  std::string LastError() const { return errors.empty() ? "" : errors.back(); }

  Client client;
  std::vector<State> states;
  std::vector<std::string> errors;
  std::vector<std::string> serverErrors;
  int connects = 0;
};

class NatsClientTest : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    if (NatsServer::Binary().empty()) GTEST_SKIP() << "nats-server is not installed";
  }
};

// Messages reach every plain subscriber, one member of each queue group, and none after an
// unsubscribe; a reply subject and headers come through as sent.
TEST_F(NatsClientTest, PublishSubscribeAndQueueGroups) {
  NatsServer server;
  ASSERT_TRUE(server.Start());
  Probe pub(TestOptions(server.Url())), plain(TestOptions(server.Url()));
  std::vector<std::unique_ptr<Probe>> workers;
  for (int i = 0; i < 3; i++) workers.push_back(std::make_unique<Probe>(TestOptions(server.Url())));
  std::vector<Client*> all = {&pub.client, &plain.client};
  for (auto& w : workers) all.push_back(&w->client);
  for (auto* p : {&pub, &plain}) ASSERT_TRUE(p->Connect());
  for (auto& w : workers) ASSERT_TRUE(w->Connect());

  std::vector<Message> seen;
  ASSERT_TRUE(
      plain.client.Subscribe("jobs.*", "", [&](const Message& m) { seen.push_back(m); }).ok());
  std::map<std::string, int> perJob;
  std::vector<int> perWorker(workers.size());
  for (size_t i = 0; i < workers.size(); i++) {
    ASSERT_TRUE(workers[i]
                    ->client
                    .Subscribe("jobs.run", "workers",
                               [&, i](const Message& m) {
                                 perJob[m.payload]++;
                                 perWorker[i]++;
                               })
                    .ok());
  }
  // A round trip through each subscriber's server orders its SUB before the publishes.
  RunFor(all, 200ms);
  const int kJobs = 30;
  for (int i = 0; i < kJobs; i++) {
    ASSERT_FALSE(pub.client.Publish("jobs.run", "job" + std::to_string(i), "answers.here"));
  }
  ASSERT_FALSE(pub.client.Publish("jobs.other", "x", "", "NATS/1.0\r\nK: v\r\n\r\n"));
  ASSERT_TRUE(RunUntil(all, [&] { return seen.size() == kJobs + 1 && perJob.size() == kJobs; }))
      << seen.size() << " " << perJob.size();
  RunFor(all, 100ms);
  for (auto& [job, n] : perJob) EXPECT_EQ(n, 1) << job << " went to more than one worker";
  int total = 0;
  for (int n : perWorker) total += n;
  EXPECT_EQ(total, kJobs);
  EXPECT_EQ(seen[0].subject, "jobs.run");
  EXPECT_EQ(seen[0].reply, "answers.here");
  EXPECT_EQ(seen[0].payload, "job0");
  EXPECT_EQ(seen.back().headers, "NATS/1.0\r\nK: v\r\n\r\n");
  EXPECT_EQ(seen.back().payload, "x");

  ASSERT_FALSE(plain.client.Unsubscribe(seen[0].sid));
  RunFor(all, 100ms);
  ASSERT_FALSE(pub.client.Publish("jobs.run", "late"));
  ASSERT_TRUE(RunUntil(all, [&] { return perJob.count("late") == 1; }));
  RunFor(all, 100ms);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kJobs + 1));

  // Subjects that cannot be sent are refused before they reach the server.
  for (const char* bad : {"", "a..b", "a b", "a.*", "a.>", ".a", "a."}) {
    EXPECT_TRUE(pub.client.Publish(bad, "x")) << bad;
  }
  EXPECT_FALSE(plain.client.Subscribe("a.>", "", nullptr).err);
  EXPECT_TRUE(plain.client.Subscribe("a.>.b", "", nullptr).err);
  EXPECT_TRUE(plain.client.Subscribe("a", "bad queue", nullptr).err);
  EXPECT_EQ(pub.connects, 1);
}

// A request to several responders gathers every reply until its count or its timeout, each
// under its own inbox subject; a reply to a request that is over is dropped.
TEST_F(NatsClientTest, RequestWithSeveralResponders) {
  NatsServer server;
  ASSERT_TRUE(server.Start());
  Probe asker(TestOptions(server.Url()));
  std::vector<std::unique_ptr<Probe>> hubs;
  for (int i = 0; i < 3; i++) hubs.push_back(std::make_unique<Probe>(TestOptions(server.Url())));
  std::vector<Client*> all = {&asker.client};
  for (auto& h : hubs) all.push_back(&h->client);
  ASSERT_TRUE(asker.Connect());
  for (size_t i = 0; i < hubs.size(); i++) {
    ASSERT_TRUE(hubs[i]->Connect());
    Client* c = &hubs[i]->client;
    ASSERT_TRUE(c->Subscribe("fleet.agents", "", [c, i](const Message& m) {
                   ASSERT_FALSE(m.reply.empty());
                   EXPECT_FALSE(c->Publish(m.reply, "hub" + std::to_string(i) + ":" + m.payload));
                 }).ok());
  }
  RunFor(all, 200ms);

  struct Case {
    const char* name;
    size_t maxReplies;
    std::chrono::milliseconds timeout;
    size_t want;
    bool timesOut;
  } cases[] = {
      {"every reply until the timeout", 0, 500ms, 3, true},
      {"the first three", 3, 5s, 3, false},
      {"the first one", 1, 5s, 1, false},
      {"more than there are", 4, 500ms, 3, true},
  };
  for (const auto& c : cases) {
    std::multiset<std::string> replies;
    std::set<std::string> subjects;
    bool done = false;
    Error end;
    Client::RequestOptions ro;
    ro.maxReplies = c.maxReplies;
    ro.timeout = c.timeout;
    Result<uint64_t> id = asker.client.Request(
        "fleet.agents", "q", ro,
        [&](const Message& m) {
          replies.insert(m.payload);
          subjects.insert(m.subject);
        },
        [&](const Error& err) {
          done = true;
          end = err;
        },
        Clock::now());
    ASSERT_TRUE(id.ok()) << id.err.message();
    ASSERT_TRUE(RunUntil(all, [&] { return done; })) << c.name;
    RunFor(all, 100ms);
    EXPECT_EQ(replies.size(), c.want) << c.name;
    EXPECT_EQ(subjects.size(), 1u) << c.name;
    EXPECT_TRUE(subjects.begin()->starts_with("_INBOX.")) << *subjects.begin();
    EXPECT_EQ(end.Is(ErrorKind::kDeadlineExceeded), c.timesOut) << c.name << ": " << end.message();
    for (const auto& r : replies) EXPECT_TRUE(r.ends_with(":q")) << r;
    EXPECT_EQ(asker.client.PendingRequests(), 0u);
  }
  // No responder: the request ends on its timeout with none.
  bool done = false;
  Error end;
  Client::RequestOptions ro;
  ro.timeout = 200ms;
  ASSERT_TRUE(asker.client
                  .Request(
                      "fleet.nobody", "", ro, nullptr,
                      [&](const Error& e) {
                        done = true;
                        end = e;
                      },
                      Clock::now())
                  .ok());
  ASSERT_TRUE(RunUntil(all, [&] { return done; }));
  EXPECT_EQ(end.message(), "nats: request timed out after 200ms with 0 replies");
}

// The server's max_payload bounds what is published: a larger message is refused at once and
// the link stays up; one at the limit goes through.
TEST_F(NatsClientTest, MessageOverMaxPayloadIsRefused) {
  NatsServer server("max_payload: 4096");
  ASSERT_TRUE(server.Start());
  Probe a(TestOptions(server.Url())), b(TestOptions(server.Url()));
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  EXPECT_EQ(a.client.MaxPayload(), 4096u);
  std::vector<std::string> got;
  ASSERT_TRUE(
      b.client.Subscribe("big", "", [&](const Message& m) { got.push_back(m.payload); }).ok());
  RunFor({&a.client, &b.client}, 200ms);
  Error err = a.client.Publish("big", std::string(4097, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "nats: message of 4097 bytes exceeds the server's maximum payload of 4096");
  // Headers count toward the limit.
  EXPECT_TRUE(a.client.Publish("big", std::string(4090, 'x'), "", "NATS/1.0\r\n\r\n"));
  ASSERT_FALSE(a.client.Publish("big", std::string(4096, 'y')));
  ASSERT_TRUE(RunUntil({&a.client, &b.client}, [&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], std::string(4096, 'y'));

  // Larger messages go in chunks under the limit and come back whole, however they interleave.
  Reassembler reassembler;
  std::vector<std::string> whole;
  ASSERT_TRUE(b.client
                  .Subscribe("scan.answers", "",
                             [&](const Message& m) {
                               Result<std::optional<ChunkInfo>> info = ParseChunkHeaders(m.headers);
                               ASSERT_TRUE(info.ok() && info.value) << info.err.message();
                               EXPECT_LE(m.headers.size() + m.payload.size(), 4096u);
                               Result<std::optional<std::string>> r =
                                   reassembler.Add(*info.value, m.payload, Clock::now());
                               ASSERT_TRUE(r.ok()) << r.err.message();
                               if (r.value) whole.push_back(*r.value);
                             })
                  .ok());
  RunFor({&a.client, &b.client}, 200ms);
  std::string scan1(50000, 's'), scan2(9000, 't');
  for (size_t i = 0; i < scan1.size(); i += 7) scan1[i] = static_cast<char>('0' + i % 10);
  ASSERT_FALSE(a.client.PublishChunked("scan.answers", scan1, "hub-1.1"));
  ASSERT_FALSE(a.client.PublishChunked("scan.answers", scan2, "hub-1.2"));
  ASSERT_FALSE(a.client.PublishChunked("scan.answers", "small", "hub-1.3"));
  ASSERT_TRUE(RunUntil({&a.client, &b.client}, [&] { return whole.size() == 3; }));
  EXPECT_EQ(whole, (std::vector<std::string>{scan1, scan2, "small"}));
  EXPECT_EQ(reassembler.BytesHeld(), 0u);
  EXPECT_EQ(a.client.state(), State::kConnected);
  EXPECT_EQ(a.connects, 1);
}

// The server goes away: the client notices, fails what was pending, redials with its pause,
// and once the server is back subscribes again by itself.
TEST_F(NatsClientTest, RedialsAndResubscribesAfterServerRestart) {
  NatsServer server;
  ASSERT_TRUE(server.Start());
  Probe sub(TestOptions(server.Url())), pub(TestOptions(server.Url()));
  ASSERT_TRUE(sub.Connect());
  ASSERT_TRUE(pub.Connect());
  std::vector<std::string> got;
  ASSERT_TRUE(
      sub.client.Subscribe("hubs.announce", "", [&](const Message& m) { got.push_back(m.payload); })
          .ok());
  Client::RequestOptions ro;
  ro.timeout = 30s;
  Error requestEnd;
  ASSERT_TRUE(sub.client
                  .Request(
                      "nobody.answers", "", ro, nullptr,
                      [&](const Error& e) { requestEnd = e.ok() ? Error("ok?") : e; }, Clock::now())
                  .ok());
  std::vector<Client*> both = {&sub.client, &pub.client};
  RunFor(both, 100ms);

  server.Stop();
  ASSERT_TRUE(RunUntil(both, [&] {
    return sub.client.state() != State::kConnected && pub.client.state() != State::kConnected;
  }));
  EXPECT_NE(sub.LastError().find("connection closed by the server"), std::string::npos)
      << sub.LastError();
  EXPECT_TRUE(requestEnd.Is(ErrorKind::kConnClosed)) << requestEnd.message();
  EXPECT_TRUE(pub.client.Publish("hubs.announce", "lost").Is(ErrorKind::kConnClosed));
  // Dials fail while the server is down, and the client keeps trying.
  RunFor(both, 400ms);
  EXPECT_GE(sub.errors.size(), 2u);
  EXPECT_NE(sub.LastError().find("connection refused"), std::string::npos) << sub.LastError();

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(RunUntil(both, [&] {
    return sub.client.state() == State::kConnected && pub.client.state() == State::kConnected;
  }));
  EXPECT_EQ(sub.connects, 2);
  RunFor(both, 200ms);
  ASSERT_FALSE(pub.client.Publish("hubs.announce", "back"));
  ASSERT_TRUE(RunUntil(both, [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"back"});
}

// A server that stops answering PINGs (here: stopped with SIGSTOP) is found stale after the
// configured number of unanswered pings, and dropped.
TEST_F(NatsClientTest, StaleConnectionIsDropped) {
  NatsServer server;
  ASSERT_TRUE(server.Start());
  Options o = TestOptions(server.Url());
  o.pingInterval = 100ms;
  o.maxPingsOut = 2;
  Probe p(o);
  ASSERT_TRUE(p.Connect());
  RunFor({&p.client}, 350ms);
  EXPECT_EQ(p.client.state(), State::kConnected) << "an answered ping keeps the link";
  server.Pause();
  bool dropped = RunUntil(
      {&p.client}, [&] { return p.client.state() != State::kConnected; }, 3s);
  server.Resume();
  ASSERT_TRUE(dropped);
  EXPECT_NE(p.LastError().find("stale connection: 2 pings unanswered"), std::string::npos)
      << p.LastError();
}

// A user and password from the URL: right ones connect, wrong or missing ones are refused with
// the server's reason and retried.
TEST_F(NatsClientTest, UserPasswordAndTokenAuth) {
  struct Case {
    const char* name;
    std::string config;
    std::string creds;
    bool ok;
  } cases[] = {
      {"user and password", "authorization { user: hub, password: \"pa ss\" }", "hub:pa%20ss",
       true},
      {"wrong password", "authorization { user: hub, password: right }", "hub:wrong", false},
      {"no credentials", "authorization { user: hub, password: right }", "", false},
      {"token", "authorization { token: s3cr3t }", "s3cr3t", true},
      {"wrong token", "authorization { token: s3cr3t }", "other", false},
  };
  for (const auto& c : cases) {
    NatsServer server(c.config);
    ASSERT_TRUE(server.Start()) << c.name;
    Probe p(TestOptions(server.Url("nats", c.creds)));
    if (c.ok) {
      EXPECT_TRUE(p.Connect()) << c.name << ": " << p.LastError();
      continue;
    }
    ASSERT_FALSE(p.client.Start(Clock::now()));
    ASSERT_TRUE(RunUntil({&p.client}, [&] { return p.errors.size() >= 2; })) << c.name;
    EXPECT_EQ(p.connects, 0) << c.name;
    EXPECT_NE(p.LastError().find("server: Authorization Violation"), std::string::npos)
        << c.name << ": " << p.LastError();
    EXPECT_EQ(p.LastError().find("wrong"), std::string::npos) << p.LastError();
  }
}

// The server configuration the console's documentation gives: hubs and consoles in an account
// of their own, each with its permissions. A console's request reaches the hubs and their
// answers (several to one request) come back; a user of another account neither reaches the
// hubs nor hears them; a hub may answer a request but not publish into an inbox on its own, nor
// ask; a console may ask but not announce itself as a hub.
TEST_F(NatsClientTest, DocumentedAccountsAndPermissions) {
  NatsServer server(R"(accounts {
  HOSTCTL {
    users: [
      { user: hub, password: "hub-secret",
        permissions: { publish: { allow: ["hostctl.hub.>", "_INBOX.>"] },
                       subscribe: { allow: ["hostctl.>"] } } }
      { user: alice, password: "alice-secret",
        permissions: { publish: { allow: ["hostctl.fleet.>"] },
                       subscribe: { allow: ["hostctl.hub.announce", "_INBOX.alice.>"] } } }
    ]
  }
  APPS { users: [ { user: app, password: "app-secret" } ] }
})");
  ASSERT_TRUE(server.Start());
  Probe hub(TestOptions(server.Url("nats", "hub:hub-secret")));
  Options consoleOptions = TestOptions(server.Url("nats", "alice:alice-secret"));
  consoleOptions.inboxPrefix = "_INBOX.alice";
  Probe console(consoleOptions);
  Probe app(TestOptions(server.Url("nats", "app:app-secret")));
  std::vector<Client*> all = {&hub.client, &console.client, &app.client};
  for (Probe* p : {&hub, &console, &app}) ASSERT_TRUE(p->Connect()) << p->LastError();

  std::vector<std::string> hubGot, appGot;
  ASSERT_TRUE(hub.client
                  .Subscribe("hostctl.>", "",
                             [&](const Message& m) {
                               hubGot.push_back(m.payload);
                               if (!m.reply.empty()) {
                                 EXPECT_FALSE(hub.client.Publish(m.reply, "hub-1"));
                                 EXPECT_FALSE(hub.client.Publish(m.reply, "hub-2"));
                               }
                             })
                  .ok());
  ASSERT_TRUE(
      app.client.Subscribe(">", "", [&](const Message& m) { appGot.push_back(m.payload); }).ok());
  RunFor(all, 200ms);

  std::vector<std::string> replies;
  bool done = false;
  Client::RequestOptions ro;
  ro.timeout = 3s;
  ro.maxReplies = 2;
  ASSERT_TRUE(console.client
                  .Request(
                      "hostctl.fleet.agents", "q", ro,
                      [&](const Message& m) { replies.push_back(m.payload); },
                      [&](const Error&) { done = true; }, Clock::now())
                  .ok());
  ASSERT_TRUE(RunUntil(all, [&] { return done; }));
  EXPECT_EQ(replies, (std::vector<std::string>{"hub-1", "hub-2"}));

  // Another account publishes on the prefix: the hubs never hear it.
  ASSERT_FALSE(app.client.Publish("hostctl.fleet.agents", "forged"));
  // A hub publishing outside the inboxes or asking the fleet, and a console posing as a hub or
  // publishing outside the prefix, are refused.
  ASSERT_FALSE(hub.client.Publish("elsewhere.unasked", "unasked"));
  ASSERT_FALSE(hub.client.Publish("hostctl.fleet.call", "q"));
  ASSERT_FALSE(console.client.Publish("elsewhere", "x"));
  ASSERT_FALSE(console.client.Publish("hostctl.hub.announce", "forged"));
  ASSERT_TRUE(RunUntil(
      all, [&] { return hub.serverErrors.size() >= 2 && console.serverErrors.size() >= 2; }));
  RunFor(all, 200ms);
  EXPECT_EQ(hubGot, std::vector<std::string>{"q"});
  // The other account hears its own message alone: no request, no answer, no hub.
  EXPECT_EQ(appGot, std::vector<std::string>{"forged"});
  EXPECT_NE(hub.serverErrors[0].find("Permissions Violation for Publish"), std::string::npos)
      << hub.serverErrors[0];
  EXPECT_NE(console.serverErrors[0].find("Permissions Violation for Publish to \"elsewhere\""),
            std::string::npos)
      << console.serverErrors[0];
  for (Probe* p : {&hub, &console, &app}) {
    EXPECT_EQ(p->client.state(), State::kConnected);
    EXPECT_EQ(p->connects, 1);
  }
}

// TLS with an authority made for the test: the server requires it, the client verifies the
// server against the authority, and messages flow; a client that trusts another authority is
// refused by its own check.
TEST_F(NatsClientTest, TLSWithTestAuthority) {
  support::TempDir dir("ha_nats_tls");
  const std::string d = dir.path();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  auto run = [&](const std::string& cmd) {
    return std::system(("cd " + d + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  ASSERT_TRUE(run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=ca") &&
              run("openssl req -x509 " + ec + " -keyout other.key -out other.pem -days 2 " +
                  "-subj /CN=other") &&
              run("openssl req -x509 " + ec + " -keyout server.key -out server.pem -days 2 " +
                  "-CA ca.pem -CAkey ca.key -subj /CN=nats " +
                  "-addext subjectAltName=IP:127.0.0.1,DNS:localhost " +
                  "-addext basicConstraints=CA:FALSE"));
  NatsServer server("tls { cert_file: \"" + d + "/server.pem\", key_file: \"" + d +
                    "/server.key\" }");
  ASSERT_TRUE(server.Start());

  struct Case {
    const char* name;
    std::string scheme;
    std::string ca;
    bool ok;
  } cases[] = {
      {"tls scheme", "tls", "ca.pem", true},
      {"server requires it", "nats", "ca.pem", true},
      {"another authority", "tls", "other.pem", false},
  };
  for (const auto& c : cases) {
    Options o = TestOptions(server.Url(c.scheme));
    o.tls.caFile = d + "/" + c.ca;
    Probe a(o), b(o);
    if (!c.ok) {
      ASSERT_FALSE(a.client.Start(Clock::now()));
      ASSERT_TRUE(RunUntil({&a.client}, [&] { return !a.errors.empty(); })) << c.name;
      EXPECT_NE(a.LastError().find("tls: certificate verify failed"), std::string::npos)
          << c.name << ": " << a.LastError();
      continue;
    }
    ASSERT_TRUE(a.Connect()) << c.name << ": " << a.LastError();
    ASSERT_TRUE(b.Connect()) << c.name << ": " << b.LastError();
    std::string got;
    ASSERT_TRUE(b.client.Subscribe("s", "", [&](const Message& m) { got = m.payload; }).ok());
    RunFor({&a.client, &b.client}, 200ms);
    // Larger than a TLS record, so it goes out in several.
    const std::string big(100000, 'z');
    ASSERT_FALSE(a.client.Publish("s", big));
    ASSERT_TRUE(RunUntil({&a.client, &b.client}, [&] { return got.size() == big.size(); }))
        << c.name;
    EXPECT_EQ(got, big);
    // A stream past the reader's budget for one event comes whole, with nothing left behind
    // in the session unannounced.
    size_t count = 0;
    ASSERT_TRUE(b.client.Subscribe("burst", "", [&](const Message&) { count++; }).ok());
    RunFor({&a.client, &b.client}, 100ms);
    for (int i = 0; i < 40; i++) ASSERT_FALSE(a.client.Publish("burst", big));
    ASSERT_TRUE(RunUntil({&a.client, &b.client}, [&] { return count == 40; }))
        << c.name << ": " << count;
  }
}

// A server that wants a certificate from each client: a hub that shows one from the authority
// gets in; one that shows none is turned away, and tries again.
TEST_F(NatsClientTest, TLSClientCertificates) {
  support::TempDir dir("ha_nats_mtls");
  const std::string d = dir.path();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  auto run = [&](const std::string& cmd) {
    return std::system(("cd " + d + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  ASSERT_TRUE(run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=ca") &&
              run("openssl req -x509 " + ec + " -keyout server.key -out server.pem -days 2 " +
                  "-CA ca.pem -CAkey ca.key -subj /CN=nats " +
                  "-addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=CA:FALSE") &&
              run("openssl req -x509 " + ec + " -keyout client.key -out client.pem -days 2 " +
                  "-CA ca.pem -CAkey ca.key -subj /CN=hub-1 -addext basicConstraints=CA:FALSE") &&
              run("chmod 600 client.key"));
  NatsServer server("tls { cert_file: \"" + d + "/server.pem\", key_file: \"" + d +
                    "/server.key\", ca_file: \"" + d + "/ca.pem\", verify: true }");
  ASSERT_TRUE(server.Start());
  Options o = TestOptions(server.Url("tls"));
  o.tls.caFile = d + "/ca.pem";
  Options withCert = o;
  withCert.tls.certFile = d + "/client.pem";
  withCert.tls.keyFile = d + "/client.key";
  Probe good(withCert);
  EXPECT_TRUE(good.Connect()) << good.LastError();

  Probe none(o);
  ASSERT_FALSE(none.client.Start(Clock::now()));
  ASSERT_TRUE(RunUntil({&none.client}, [&] { return none.errors.size() >= 2; }));
  EXPECT_EQ(none.connects, 0);
  // The server's refusal comes as an alert after the client's side of the handshake is done.
  EXPECT_NE(none.LastError().find("tls: "), std::string::npos) << none.LastError();
  EXPECT_NE(none.LastError().find("certificate"), std::string::npos) << none.LastError();
}

}  // namespace
}  // namespace hostagent::nats
