// The server end against the agent's own client end, over a socket pair, with certificates made
// for the run.
#include "pkg/tls/server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/tls/client.h"
#include "tests/pkg/tls/certificates.h"
#include "utils/fd/socket_timeout.h"

namespace hostagent::tls {
namespace {

using namespace std::chrono_literals;

class ServerTest : public CertificatesTest {};

TEST_F(ServerTest, CreateRefusesFilesItCannotUse) {
  const std::string loose = Path("loose.key");
  ASSERT_EQ(std::system(("cp " + Path("server.key") + " " + loose).c_str()), 0);
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  struct Case {
    ServerSettings settings;
    std::string err;  // the start of the error; empty: created
  } cases[] = {
      {Server(), ""},
      {Server("ca.pem"), ""},
      {{Path("none.pem"), Path("server.key"), ""},
       "tls: server certificate " + Path("none.pem") + ": "},
      {{Path("server.key"), Path("server.key"), ""},
       "tls: server certificate " + Path("server.key") + ": "},
      {{Path("server.pem"), Path("none.key"), ""},
       "tls: server key " + Path("none.key") + ": no such file or directory"},
      {{Path("server.pem"), loose, ""},
       "tls: server key " + loose +
           " is accessible by group or others (mode 0644); it must be 0600 or stricter"},
      {{Path("server.pem"), Path("client.key"), ""},
       "tls: server key " + Path("client.key") + ": key values mismatch"},
      {{Path("server.pem"), Path("server.key"), Path("none.pem")},
       "tls: client CA bundle " + Path("none.pem") + ": "},
      {{Path("server.pem"), Path("server.key"), Path("server.key")},
       "tls: client CA bundle " + Path("server.key") + ": "},
  };
  for (const Case& c : cases) {
    auto ctx = ServerContext::Create(c.settings);
    if (c.err.empty()) {
      ASSERT_TRUE(ctx.ok()) << ctx.err.message();
      EXPECT_EQ(ctx.value->requiresClientCertificate(), !c.settings.clientCAFile.empty());
    } else {
      ASSERT_FALSE(ctx.ok()) << c.err;
      EXPECT_EQ(ctx.err.message().rfind(c.err, 0), 0u) << ctx.err.message();
    }
  }
}

// Both ends of one handshake over a socket pair: the agent's Connect on a thread, Accept here.
struct Handshake {
  Result<std::unique_ptr<rpc::Transport>> server;
  Result<std::unique_ptr<rpc::Transport>> client;
};

// Shuts both ends of a session down when the case has not finished within its deadline, which
// wakes a read that would otherwise wait for ever: the case then fails in seconds.
class Watchdog {
 public:
  Watchdog(Handshake& h, std::chrono::seconds deadline)
      : thread_([this, &h, deadline] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_for(lock, deadline, [this] { return done_; })) return;
          if (h.server.ok()) h.server.value->Shutdown();
          if (h.client.ok()) h.client.value->Shutdown();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

Handshake RunHandshake(const ServerContext& ctx, const ClientSettings& client) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Handshake h;
  std::thread agent([&] { h.client = Connect(sv[1], "localhost", client, 5s); });
  h.server = Accept(sv[0], ctx, 5s);
  agent.join();
  return h;
}

TEST_F(ServerTest, HandshakesWithTheAgentsClient) {
  const ClientSettings anonymous{Path("ca.pem"), "", "", "", ""};
  const ClientSettings withCert{Path("ca.pem"), Path("client.pem"), Path("client.key"), "", ""};
  const ClientSettings stranger{Path("ca.pem"), Path("stranger.pem"), Path("stranger.key"), "", ""};
  struct Case {
    std::string name;
    ServerSettings server;
    ClientSettings client;
    std::string serverErr;  // the start of Accept's error; empty: the link opens
  } cases[] = {
      {"no client CA", Server(), anonymous, ""},
      {"no client CA, a certificate anyway", Server(), withCert, ""},
      {"client CA and a certificate it signed", Server("ca.pem"), withCert, ""},
      {"client CA and no certificate", Server("ca.pem"), anonymous,
       "tls: no client certificate: peer did not return a certificate"},
      {"client CA and a stranger's certificate", Server("ca.pem"), stranger,
       "tls: client certificate verify failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = MustCreate(c.server);
    ASSERT_NE(ctx, nullptr);
    Handshake h = RunHandshake(*ctx, c.client);
    if (!c.serverErr.empty()) {
      ASSERT_FALSE(h.server.ok());
      EXPECT_EQ(h.server.err.message().rfind(c.serverErr, 0), 0u) << h.server.err.message();
      EXPECT_FALSE(h.client.ok());  // the agent learns of the refusal too
      continue;
    }
    ASSERT_TRUE(h.server.ok()) << h.server.err.message();
    ASSERT_TRUE(h.client.ok()) << h.client.err.message();
    Watchdog watchdog(h, 5s);
    // Bytes cross both ways inside the session, and a shut-down end reads as the stream's end.
    ASSERT_FALSE(h.server.value->Write("Content-Length: 2\r\n\r\n", "{}"));
    std::string got;
    char buf[64];
    while (got.size() < 23) {
      auto n = h.client.value->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.err.message();
      ASSERT_GT(n.value, 0u) << "the session ended after " << got.size() << " bytes";
      got.append(buf, n.value);
    }
    EXPECT_EQ(got, "Content-Length: 2\r\n\r\n{}");
    ASSERT_FALSE(h.client.value->Write("pong", ""));
    auto n = h.server.value->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err.message();
    EXPECT_EQ(std::string(buf, n.value), "pong");
    h.client.value->Shutdown();
    auto end = h.server.value->Read(buf, sizeof buf);
    EXPECT_TRUE(end.err.Is(ErrorKind::kEndOfStream)) << end.err.message();
  }
}

// Keys protected by a pass phrase, made by the openssl command in both of its PEM forms, are
// refused at once by both ends with the same reason: no prompt, no attempt at a pass phrase.
TEST_F(ServerTest, EncryptedKeysAreRefusedWithoutAPrompt) {
  const std::string dir = Path("");
  auto run = [&](const std::string& cmd) {
    return std::system(("cd " + dir + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  // PKCS#8 ("ENCRYPTED PRIVATE KEY") and the traditional form ("Proc-Type: 4,ENCRYPTED").
  ASSERT_TRUE(
      run("openssl pkcs8 -topk8 -v2 aes256 -passout pass:secret -in server.key "
          "-out server-p8.key"));
  ASSERT_TRUE(run("openssl ec -aes256 -passout pass:secret -in client.key -out client-ec.key"));
  ASSERT_TRUE(
      run("openssl pkcs8 -topk8 -v2 aes256 -passout pass:secret -in client.key "
          "-out client-p8.key"));
  ASSERT_TRUE(run("openssl ec -aes256 -passout pass:secret -in server.key -out server-ec.key"));
  for (const char* k : {"server-p8.key", "server-ec.key", "client-p8.key", "client-ec.key"}) {
    ASSERT_EQ(::chmod(Path(k).c_str(), 0600), 0);
  }
  auto refusal = [](const std::string& key) {
    return "tls: key " + key + " is encrypted; an unencrypted key is required";
  };
  for (const char* key : {"server-p8.key", "server-ec.key"}) {
    SCOPED_TRACE(key);
    auto ctx = ServerContext::Create({Path("server.pem"), Path(key), ""});
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.err.message(), refusal(Path(key)));
  }
  auto ctx = MustCreate(Server("ca.pem"));
  ASSERT_NE(ctx, nullptr);
  for (const char* key : {"client-p8.key", "client-ec.key"}) {
    SCOPED_TRACE(key);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[0]);
    auto client =
        Connect(sv[1], "localhost", {Path("ca.pem"), Path("client.pem"), Path(key), "", ""}, 5s);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.err.message(), refusal(Path(key)));
  }
}

// Only the certificate's subjectAltName names the server: a subject CN that reads "localhost"
// does not stand in for a missing DNS entry.
TEST_F(ServerTest, SubjectCommonNameIsNotTakenForTheHostName) {
  const std::string dir = Path("");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  auto make = [&](const std::string& name, const std::string& san) {
    std::string cmd = "cd " + dir + " && openssl req -x509 " + ec + " -keyout " + name +
                      ".key -out " + name + ".pem -days 2 -CA ca.pem -CAkey ca.key " +
                      "-subj /CN=localhost -addext basicConstraints=CA:FALSE" + san +
                      " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && ::chmod(Path(name + ".key").c_str(), 0600) == 0;
  };
  ASSERT_TRUE(make("cn-only", ""));
  ASSERT_TRUE(make("cn-and-san", " -addext subjectAltName=DNS:localhost"));
  const ClientSettings client{Path("ca.pem"), "", "", "", ""};
  {
    auto ctx = MustCreate({Path("cn-only.pem"), Path("cn-only.key"), ""});
    ASSERT_NE(ctx, nullptr);
    Handshake h = RunHandshake(*ctx, client);
    ASSERT_FALSE(h.client.ok());
    EXPECT_EQ(h.client.err.message(), "tls: server name mismatch: expected localhost");
  }
  {
    auto ctx = MustCreate({Path("cn-and-san.pem"), Path("cn-and-san.key"), ""});
    ASSERT_NE(ctx, nullptr);
    Handshake h = RunHandshake(*ctx, client);
    EXPECT_TRUE(h.client.ok()) << h.client.err.message();
    EXPECT_TRUE(h.server.ok()) << h.server.err.message();
  }
}

// A session keeps the send timeout set on its socket, as the plain socket does: a write to a peer
// that has stopped reading gives up after it instead of waiting for ever.
TEST_F(ServerTest, WriteToAPeerThatReadsNothingEndsAtTheSocketsSendTimeout) {
  signal(SIGPIPE, SIG_IGN);  // as the agent and the console do: a broken pipe is an error value
  auto ctx = MustCreate(Server());
  ASSERT_NE(ctx, nullptr);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  struct timeval tv = {0, 200 * 1000};
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
  Handshake h;
  std::thread agent([&] {
    h.client = Connect(sv[1], "localhost", ClientSettings{Path("ca.pem"), "", "", "", ""}, 5s);
  });
  h.server = Accept(sv[0], *ctx, 5s);
  agent.join();
  ASSERT_TRUE(h.server.ok()) << h.server.err.message();
  ASSERT_TRUE(h.client.ok()) << h.client.err.message();

  const std::string big(16 * 1024 * 1024, 'x');
  std::atomic<bool> done{false};
  Error err;
  std::thread writer([&] {
    err = h.server.value->Write("Content-Length: 16777216\r\n\r\n", big);
    done = true;
  });
  for (int i = 0; i < 100 && !done; i++) std::this_thread::sleep_for(50ms);
  const bool ended = done.load();
  if (!ended) h.server.value->Shutdown();  // free the writer so that the test ends
  writer.join();
  ASSERT_TRUE(ended) << "the write still waited after 5 s";
  EXPECT_TRUE(err) << "a write the peer never read reported success";
  EXPECT_TRUE(h.server.value->Gone());
}

// A peer that never says a word holds the server for the time limit only, or until canceled.
TEST_F(ServerTest, StalledHandshakeEndsAtTheLimitOrOnCancel) {
  auto ctx = MustCreate(Server());
  ASSERT_NE(ctx, nullptr);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = Accept(sv[0], *ctx, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "tls: handshake timed out after 300ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  ::close(sv[1]);

  int cancel[2];
  ASSERT_EQ(::pipe(cancel), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread raise([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::write(cancel[1], "x", 1), 1);
  });
  start = std::chrono::steady_clock::now();
  r = Accept(sv[0], *ctx, 30s, cancel[0]);
  took = std::chrono::steady_clock::now() - start;
  raise.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.Is(ErrorKind::kCanceled)) << r.err.message();
  EXPECT_LT(took, 3s);
  ::close(sv[1]);
  ::close(cancel[0]);
  ::close(cancel[1]);
}

}  // namespace
}  // namespace hostagent::tls
