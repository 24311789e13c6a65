// The event loop's server connection against the agent's own client end over a socket pair: the
// agent's blocking Connect on a thread, the connection driven here by a poll loop.
#include "pkg/tls/async_server.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tls/client.h"
#include "tests/pkg/tls/certificates.h"

namespace hostagent::tls {
namespace {

using namespace std::chrono_literals;

// Longest a test waits for its socket to become ready before it fails.
constexpr int kDeadlineMillis = 5000;

class AsyncServerTest : public CertificatesTest {
 protected:
  static void SetUpTestSuite() {
    CertificatesTest::SetUpTestSuite();
    signal(SIGPIPE, SIG_IGN);  // as the console does: a write to a gone peer is an error value
  }
  static ClientSettings Anonymous() { return {Path("ca.pem"), "", "", "", ""}; }
  static ClientSettings WithCert(const std::string& name) {
    return {Path("ca.pem"), Path(name + ".pem"), Path(name + ".key"), "", ""};
  }
};

// Waits for `fd` to be ready for `events` (POLLIN, POLLOUT): what it is ready for, or 0 when
// nothing came before the deadline.
short Await(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, kDeadlineMillis);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? p.revents : 0;
}

short Events(Want want) {
  switch (want) {
    case Want::kRead:
      return POLLIN;
    case Want::kWrite:
      return POLLOUT;
    case Want::kNothing:
      break;
  }
  return 0;
}

// Drives the handshake to its end: its error, or a test error when the socket stalls.
Error Shake(AsyncServerConn& conn, int fd) {
  for (;;) {
    AsyncServerConn::Step step = conn.Handshake();
    if (step.err || step.want == Want::kNothing) return step.err;
    if (!Await(fd, Events(step.want))) return Error("test: the handshake stalled");
  }
}

// One link over a socket pair: the agent's Connect on a thread, the connection under test
// started on the other end and its handshake driven to its end.
struct Link {
  int fd = -1;  // the server's end, closed after the connection is destroyed
  std::unique_ptr<AsyncServerConn> conn;
  Error serverErr;
  Result<std::unique_ptr<rpc::Transport>> client;

  ~Link() {
    client.value.reset();
    conn.reset();
    if (fd >= 0) ::close(fd);
  }
};

// A connection started on a fresh non-blocking socket pair; the client's end goes to *peer.
std::unique_ptr<Link> StartLink(const ServerContext& ctx, int* peer) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto link = std::make_unique<Link>();
  link->fd = sv[0];
  EXPECT_FALSE(SetNonBlocking(sv[0]));
  auto started = AsyncServerConn::Start(sv[0], ctx);
  EXPECT_TRUE(started.ok()) << started.err.message();
  link->conn = std::move(started.value);
  *peer = sv[1];
  return link;
}

// A link whose handshake has ended, one way or the other, at both ends.
std::unique_ptr<Link> OpenLink(const ServerContext& ctx, const ClientSettings& client) {
  int peer = -1;
  auto link = StartLink(ctx, &peer);
  if (!link->conn) {
    ::close(peer);
    return link;
  }
  std::thread agent([&] { link->client = Connect(peer, "localhost", client, 5s); });
  link->serverErr = Shake(*link->conn, link->fd);
  agent.join();
  return link;
}

// Everything the server reads until the stream ends or fails (the end's error), reading as an
// event loop does: until the connection wants the socket, then waiting for that.
struct Drained {
  std::string bytes;
  Error end;
};
Drained ReadToEnd(AsyncServerConn& conn, int fd) {
  Drained out;
  char buf[4096];
  for (;;) {
    Want want;
    auto r = conn.Read(buf, sizeof buf, &want);
    if (r.err) {
      out.end = r.err;
      return out;
    }
    out.bytes.append(buf, r.value);
    if (r.value == 0 && !Await(fd, Events(want))) {
      out.end = Error("test: the stream stalled");
      return out;
    }
  }
}

// The output of `command`, one line, without its end.
std::string CommandLine(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The subject and fingerprint of a certificate file as the openssl command prints them, in the
// connection's forms: "CN=client", and lowercase hex without separators.
std::string CommandSubject(const std::string& pem) {
  std::string line = CommandLine("openssl x509 -noout -subject -nameopt RFC2253 -in " + pem);
  return line.substr(line.find('=') + 1);
}
std::string CommandFingerprint(const std::string& pem) {
  std::string line = CommandLine("openssl x509 -noout -fingerprint -sha256 -in " + pem);
  std::string hex;
  for (char c : line.substr(line.find('=') + 1)) {
    if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

TEST_F(AsyncServerTest, ClientCertificatesAreCheckedAndNamed) {
  struct Case {
    std::string name;
    std::string clientCA;  // empty: no certificate asked for
    ClientSettings client;
    std::string err;   // the start of the handshake's error; empty: established
    std::string peer;  // the certificate file the peer is named by; empty: not named
  } cases[] = {
      {"no client CA", "", Anonymous(), "", ""},
      {"no client CA, a certificate anyway", "", WithCert("client"), "", ""},
      {"a certificate the client CA signed", "ca.pem", WithCert("client"), "", "client.pem"},
      {"no certificate", "ca.pem", Anonymous(),
       "tls: no client certificate: peer did not return a certificate", ""},
      {"a stranger's certificate", "ca.pem", WithCert("stranger"),
       "tls: client certificate verify failed: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = MustCreate(Server(c.clientCA));
    ASSERT_NE(ctx, nullptr);
    auto link = OpenLink(*ctx, c.client);
    ASSERT_NE(link->conn, nullptr);
    if (!c.err.empty()) {
      ASSERT_TRUE(link->serverErr) << "the handshake succeeded";
      EXPECT_EQ(link->serverErr.message().rfind(c.err, 0), 0u) << link->serverErr.message();
      EXPECT_FALSE(link->conn->Established());
      // Asked again, it says the same and touches the session no more.
      EXPECT_EQ(link->conn->Handshake().err.message(), link->serverErr.message());
      EXPECT_EQ(link->conn->PeerSubject(), "");
      EXPECT_FALSE(link->client.ok());  // the agent learns of the refusal too
      continue;
    }
    ASSERT_FALSE(link->serverErr) << link->serverErr.message();
    ASSERT_TRUE(link->client.ok()) << link->client.err.message();
    EXPECT_TRUE(link->conn->Established());
    AsyncServerConn::Step again = link->conn->Handshake();
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.want, Want::kNothing);
    if (c.peer.empty()) {
      EXPECT_EQ(link->conn->PeerSubject(), "");
      EXPECT_EQ(link->conn->PeerFingerprint(), "");
    } else {
      EXPECT_EQ(link->conn->PeerSubject(), CommandSubject(Path(c.peer)));
      EXPECT_EQ(link->conn->PeerSubject(), "CN=client");
      EXPECT_EQ(link->conn->PeerFingerprint(), CommandFingerprint(Path(c.peer)));
      EXPECT_EQ(link->conn->PeerFingerprint().size(), 64u);
    }
  }
}

// A subject is one printable line whatever bytes the certificate's name holds: control
// characters, DEL and non-ASCII come out escaped.
TEST_F(AsyncServerTest, PeerSubjectEscapesWhatCouldForgeALogLine) {
  ASSERT_TRUE(certs_->Issue("odd", "line\nbreak \x1b[31mred\x7f caf\xc3\xa9"));
  auto ctx = MustCreate(Server("ca.pem"));
  ASSERT_NE(ctx, nullptr);
  auto link = OpenLink(*ctx, WithCert("odd"));
  ASSERT_FALSE(link->serverErr) << link->serverErr.message();
  const std::string subject = link->conn->PeerSubject();
  for (unsigned char c : subject) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c) << " in " << subject;
  }
  EXPECT_EQ(subject, "CN=line\\0Abreak \\1B[31mred\\7F caf\\C3\\A9");
  EXPECT_EQ(link->conn->PeerFingerprint(), CommandFingerprint(Path("odd.pem")));
}

// The client's first flight, taken from a client session that writes into memory.
std::string ClientHello() {
  std::string out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl != nullptr) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* sent = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, sent);
    SSL_connect(ssl);  // writes the hello, then wants the server's answer
    char* data = nullptr;
    long n = BIO_get_mem_data(sent, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST_F(AsyncServerTest, HandshakeFailsWhenThePeerIsNoTLSClientOrLeaves) {
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 10u);
  struct Case {
    std::string name;
    std::string sent;  // what the peer writes
    bool closes;       // whether it closes its end then
    std::string err;   // the start of the error
  } cases[] = {
      {"plain text", "Content-Length: 2\r\n\r\n{}", false,
       "tls: handshake failed: wrong version number"},
      {"closes at once", "", true, "tls: handshake failed: the client closed the connection"},
      {"closes inside its hello", hello.substr(0, hello.size() / 2), true,
       "tls: handshake failed: the client closed the connection"},
      // The server's answer finds the socket closed, or the read after it finds the end.
      {"closes after its hello", hello, true, "tls: handshake failed: "},
  };
  auto ctx = MustCreate(Server());
  ASSERT_NE(ctx, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    auto link = StartLink(*ctx, &peer);
    ASSERT_NE(link->conn, nullptr);
    ASSERT_EQ(::write(peer, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.closes) ::close(peer);
    Error err = Shake(*link->conn, link->fd);
    if (!c.closes) ::close(peer);
    ASSERT_TRUE(err) << "the handshake succeeded";
    EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
    EXPECT_NE(err.message(), "test: the handshake stalled");
    EXPECT_FALSE(link->conn->Established());
  }
}

// What one echo of the server moved: how often a write took only part of what it was offered,
// and how often it took nothing and wanted the socket to drain.
struct EchoStats {
  size_t partial = 0;
  size_t blocked = 0;
  Error err;
};

// Echoes until `total` bytes have gone back, reading `chunk` bytes at a time. Reading goes on
// while writes are blocked, so the bytes not yet sent grow, and a blocked write is retried with
// more bytes from another address. With a peer that reads only once it has sent everything, the
// writes fill the socket and then take a record at a time from the backlog.
EchoStats Echo(AsyncServerConn& conn, int fd, size_t total, size_t chunk) {
  EchoStats st;
  std::string pending;
  std::vector<char> buf(chunk);
  size_t sent = 0;
  Want readWant = Want::kNothing;  // what the read side waits for; kNothing: it can go on
  Want writeWant = Want::kNothing;
  while (sent < total) {
    // One read a round, then as much writing as goes: the write side keeps up with the reads
    // instead of waiting for the peer to pause.
    if (readWant == Want::kNothing) {
      auto got = conn.Read(buf.data(), buf.size(), &readWant);
      if (got.err) {
        st.err = got.err;
        return st;
      }
      pending.append(buf.data(), got.value);
    }
    while (writeWant == Want::kNothing && !pending.empty()) {
      auto r = conn.Write(pending.data(), pending.size(), &writeWant);
      if (r.err) {
        st.err = r.err;
        return st;
      }
      if (r.value == 0) {
        // The retry comes from another address, as from a loop that compacts its buffers: the
        // copy is made while the old one still exists, so it cannot take its place.
        std::string moved(pending);
        pending.swap(moved);
        st.blocked++;
        break;
      }
      if (r.value < pending.size()) st.partial++;
      pending.erase(0, r.value);
      sent += r.value;
    }
    if (sent == total) break;
    if (readWant == Want::kNothing) continue;  // more may be there, decrypted or on the socket
    const short readEvents = Events(readWant);
    const short writeEvents = pending.empty() ? 0 : Events(writeWant);
    const short ready = Await(fd, readEvents | writeEvents);
    if (ready == 0) {
      st.err = Error("test: the echo stalled");
      return st;
    }
    // An error or a hang-up wakes both sides: the next call reports it.
    const short wake = POLLERR | POLLHUP;
    if ((ready & (readEvents | wake)) != 0) readWant = Want::kNothing;
    if ((ready & (writeEvents | wake)) != 0) writeWant = Want::kNothing;
  }
  return st;
}

TEST_F(AsyncServerTest, EchoesEverySizeBothWays) {
  auto ctx = MustCreate(Server());
  ASSERT_NE(ctx, nullptr);
  auto link = OpenLink(*ctx, Anonymous());
  ASSERT_FALSE(link->serverErr) << link->serverErr.message();
  ASSERT_TRUE(link->client.ok()) << link->client.err.message();
  // A small send buffer, so a large echo fills the socket long before the client reads it.
  int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(link->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  struct Case {
    size_t size;
    size_t chunk;         // the server's read size
    bool fillsTheSocket;  // some write finds the socket full, and later ones take part of the
                          // backlog offered: more than a record has piled up meanwhile
  } cases[] = {
      {1, 4096, false},
      {16 * 1024 + 1, 4096, false},
      {1024 * 1024, 1000, true},
      {1024 * 1024, 64 * 1024, true},
  };
  rpc::Transport& client = *link->client.value;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes read " << c.chunk << " at a time");
    std::string payload(c.size, '\0');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 31 % 251);
    // The client sends all before it reads: the echo must keep reading while its writes wait.
    std::string echoed;
    Error clientErr;
    std::thread agent([&] {
      if ((clientErr = client.Write(payload, ""))) return;
      char buf[16 * 1024];
      while (echoed.size() < payload.size()) {
        auto n = client.Read(buf, sizeof buf);
        if (n.err) {
          clientErr = n.err;
          return;
        }
        echoed.append(buf, n.value);
      }
    });
    EchoStats st = Echo(*link->conn, link->fd, c.size, c.chunk);
    if (st.err) client.Shutdown();  // frees the client so the test ends
    agent.join();
    ASSERT_FALSE(st.err) << st.err.message();
    ASSERT_FALSE(clientErr) << clientErr.message();
    EXPECT_TRUE(echoed == payload) << "the echo differs from what was sent";
    if (c.fillsTheSocket) {
      EXPECT_GT(st.blocked, 0u);
      EXPECT_GT(st.partial, 0u);
    } else {
      EXPECT_EQ(st.blocked, 0u);
    }
    EXPECT_FALSE(link->conn->HasBuffered());
  }
}

// Bytes left decrypted inside the library raise no readiness event: HasBuffered says so, and a
// Read returns them with nothing more on the socket.
TEST_F(AsyncServerTest, BufferedBytesAreReadWithoutTheSocket) {
  auto ctx = MustCreate(Server());
  ASSERT_NE(ctx, nullptr);
  auto link = OpenLink(*ctx, Anonymous());
  ASSERT_FALSE(link->serverErr) << link->serverErr.message();
  ASSERT_TRUE(link->client.ok()) << link->client.err.message();
  EXPECT_FALSE(link->conn->HasBuffered());

  const std::string record(100, 'r');  // one write, one record
  ASSERT_FALSE(link->client.value->Write(record, ""));
  ASSERT_TRUE(Await(link->fd, POLLIN));
  char buf[256];
  Want want;
  auto first = link->conn->Read(buf, 10, &want);
  ASSERT_TRUE(first.ok()) << first.err.message();
  ASSERT_EQ(first.value, 10u);
  EXPECT_TRUE(link->conn->HasBuffered());
  struct pollfd p = {link->fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the socket still holds bytes; nothing shows the buffered rest";
  auto rest = link->conn->Read(buf, sizeof buf, &want);
  ASSERT_TRUE(rest.ok()) << rest.err.message();
  EXPECT_EQ(rest.value, 90u);
  EXPECT_FALSE(link->conn->HasBuffered());
  auto none = link->conn->Read(buf, sizeof buf, &want);
  ASSERT_TRUE(none.ok()) << none.err.message();
  EXPECT_EQ(none.value, 0u);
  EXPECT_EQ(want, Want::kRead);
}

TEST_F(AsyncServerTest, PeerClosingEndsTheStream) {
  struct Case {
    std::string name;
    std::string last;  // what the client sends before it leaves
    std::function<void(Result<std::unique_ptr<rpc::Transport>>&)> leave;
  } cases[] = {
      {"close_notify", "", [](auto& c) { c.value->Shutdown(); }},
      {"plain EOF", "", [](auto& c) { c.value.reset(); }},
      {"bytes, then close_notify", "bye", [](auto& c) { c.value->Shutdown(); }},
      {"bytes, then plain EOF", "bye", [](auto& c) { c.value.reset(); }},
  };
  auto ctx = MustCreate(Server());
  ASSERT_NE(ctx, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = OpenLink(*ctx, Anonymous());
    ASSERT_FALSE(link->serverErr) << link->serverErr.message();
    ASSERT_TRUE(link->client.ok()) << link->client.err.message();
    if (!c.last.empty()) {
      ASSERT_FALSE(link->client.value->Write(c.last, ""));
    }
    c.leave(link->client);
    Drained d = ReadToEnd(*link->conn, link->fd);
    EXPECT_EQ(d.bytes, c.last);
    EXPECT_TRUE(d.end.Is(ErrorKind::kEndOfStream)) << d.end.message();
  }
}

// The server's close says close_notify: the agent reads the end of the stream, and the server
// writes no more.
TEST_F(AsyncServerTest, CloseTellsThePeer) {
  auto ctx = MustCreate(Server());
  ASSERT_NE(ctx, nullptr);
  auto link = OpenLink(*ctx, Anonymous());
  ASSERT_FALSE(link->serverErr) << link->serverErr.message();
  ASSERT_TRUE(link->client.ok()) << link->client.err.message();
  link->conn->Close();
  link->conn->Close();  // a second close sends nothing more
  char buf[16];
  auto end = link->client.value->Read(buf, sizeof buf);
  EXPECT_TRUE(end.err.Is(ErrorKind::kEndOfStream)) << end.err.message();
  Want want;
  auto w = link->conn->Write("x", 1, &want);
  EXPECT_TRUE(w.err);
  EXPECT_EQ(w.err.message().rfind("tls: write: ", 0), 0u) << w.err.message();
}

// Before its handshake a connection reads, writes and names nothing, and closing it sends
// nothing the peer could take for the stream's end.
TEST_F(AsyncServerTest, NothingMovesBeforeTheHandshake) {
  auto ctx = MustCreate(Server());
  ASSERT_NE(ctx, nullptr);
  int peer = -1;
  auto link = StartLink(*ctx, &peer);
  ASSERT_NE(link->conn, nullptr);
  EXPECT_FALSE(link->conn->Established());
  char buf[16];
  Want want;
  EXPECT_TRUE(link->conn->Read(buf, sizeof buf, &want).err);
  EXPECT_TRUE(link->conn->Write("x", 1, &want).err);
  EXPECT_FALSE(link->conn->HasBuffered());
  EXPECT_EQ(link->conn->PeerSubject(), "");
  link->conn->Close();
  link->conn.reset();
  struct pollfd p = {peer, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the peer was sent something";
  ::close(peer);
}

}  // namespace
}  // namespace hostagent::tls
