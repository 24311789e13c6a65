// Memory per idle TLS connection of the hub's event-loop server end (tls::AsyncServerConn):
// holds N established connections in one process and reports how much the heap in use and the
// resident set grew, divided by N. Each connection has finished its handshake and carried one
// message each way (the server's greeting, the client's answer), then sits idle.
//
//   tls_idle_memory [N]          default 1000
//
// Variants, each in a fresh process: the session as shipped (release buffers, no read-ahead),
// with read-ahead on top, without release buffers, and as shipped without a client
// certificate. The clients are the agent's own (tls::Connect), in a child process, each over a
// socket pair. Certificates come from the openssl command: P-256 keys, TLS 1.3.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/tls/async_server.h"
#include "pkg/tls/client.h"
#include "pkg/tls/server.h"

namespace {

using namespace hostagent;
using namespace std::chrono_literals;

struct Variant {
  const char* name;
  bool releaseBuffers;
  bool readAhead;
  bool clientCert;
};

constexpr Variant kVariants[] = {
    {"release buffers (as shipped)", true, false, true},
    {"release buffers + read-ahead", true, true, true},
    {"no release buffers", false, false, true},
    {"release buffers, no client certificate", true, false, false},
};

constexpr char kGreeting[] = "hello from the hub";
constexpr char kAnswer[] = "hello from the agent";

// Heap in use: what the allocator has handed out and not had back, mapped blocks included.
size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// VmRSS in bytes.
size_t Resident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

bool MakeCertificates(const std::string& dir) {
  auto run = [&](const std::string& cmd) {
    return std::system(("cd " + dir + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  bool ok = run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=ca") &&
            run("openssl req -x509 " + ec + " -keyout server.key -out server.pem -days 2 " +
                "-CA ca.pem -CAkey ca.key -subj /CN=server " +
                "-addext subjectAltName=DNS:localhost -addext basicConstraints=CA:FALSE") &&
            run("openssl req -x509 " + ec + " -keyout client.key -out client.pem -days 2 " +
                "-CA ca.pem -CAkey ca.key -subj /CN=agent -addext basicConstraints=CA:FALSE");
  for (const char* key : {"/ca.key", "/server.key", "/client.key"}) {
    ::chmod((dir + key).c_str(), 0600);
  }
  return ok;
}

// The clients: one Connect per socket, each answering the server's greeting, all held until
// `hold` reaches its end.
[[noreturn]] void RunClients(const std::vector<int>& fds, const std::string& dir, bool cert,
                             int hold) {
  tls::ClientSettings s{dir + "/ca.pem", cert ? dir + "/client.pem" : "",
                        cert ? dir + "/client.key" : "", "", ""};
  std::vector<std::unique_ptr<rpc::Transport>> held;
  for (int fd : fds) {
    auto c = tls::Connect(fd, "localhost", s, 30s);
    if (!c.ok()) {
      std::fprintf(stderr, "client: %s\n", c.err.message().c_str());
      std::_Exit(1);
    }
    char buf[64];
    size_t got = 0;
    while (got < sizeof kGreeting - 1) {
      auto n = c.value->Read(buf, sizeof buf);
      if (!n.ok()) std::_Exit(1);
      got += n.value;
    }
    if (c.value->Write(kAnswer, "")) std::_Exit(1);
    held.push_back(std::move(c.value));
  }
  char byte;
  while (::read(hold, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

struct Conn {
  std::unique_ptr<tls::AsyncServerConn> tls;
  tls::Want want = tls::Want::kRead;
  size_t greeted = 0;  // bytes of the greeting written
  size_t heard = 0;    // bytes of the answer read
  bool idle = false;
};

// Drives one connection as far as it goes without waiting: handshake, greeting, answer.
// False on an error.
bool Advance(Conn& c) {
  if (!c.tls->Established()) {
    auto step = c.tls->Handshake();
    if (step.err) {
      std::fprintf(stderr, "server: %s\n", step.err.message().c_str());
      return false;
    }
    c.want = step.want;
    if (step.want != tls::Want::kNothing) return true;
  }
  while (c.greeted < sizeof kGreeting - 1) {
    auto n = c.tls->Write(kGreeting + c.greeted, sizeof kGreeting - 1 - c.greeted, &c.want);
    if (!n.ok()) return false;
    if (n.value == 0) return true;
    c.greeted += n.value;
  }
  char buf[64];
  while (c.heard < sizeof kAnswer - 1) {
    auto n = c.tls->Read(buf, sizeof buf, &c.want);
    if (!n.ok()) return false;
    if (n.value == 0) return true;
    c.heard += n.value;
  }
  c.idle = true;
  return true;
}

// One variant in this process: the per-connection growth of the heap and of the resident set.
int Measure(const Variant& v, size_t n, const std::string& dir) {
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  auto ctx = tls::ServerContext::Create(
      {dir + "/server.pem", dir + "/server.key", v.clientCert ? dir + "/ca.pem" : ""});
  if (!ctx.ok()) {
    std::fprintf(stderr, "%s\n", ctx.err.message().c_str());
    return 1;
  }
  std::vector<int> server(n), client(n);
  for (size_t i = 0; i < n; i++) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      std::perror("socketpair (raise the descriptor limit)");
      return 1;
    }
    server[i] = sv[0];
    client[i] = sv[1];
  }
  int hold[2];
  if (::pipe(hold) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(hold[1]);
    for (int fd : server) ::close(fd);
    RunClients(client, dir, v.clientCert, hold[0]);
  }
  ::close(hold[0]);
  for (int fd : client) ::close(fd);

  std::vector<Conn> conns(n);
  std::vector<struct pollfd> pfds;
  std::vector<size_t> which;
  pfds.reserve(n);
  which.reserve(n);
  const size_t heap0 = HeapInUse();
  const size_t rss0 = Resident();
  for (size_t i = 0; i < n; i++) {
    if (tls::SetNonBlocking(server[i])) return 1;
    auto started = tls::AsyncServerConn::Start(server[i], *ctx.value);
    if (!started.ok()) return 1;
    conns[i].tls = std::move(started.value);
    SSL* ssl = conns[i].tls->native();
    if (!v.releaseBuffers) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    if (v.readAhead) SSL_set_read_ahead(ssl, 1);
  }
  size_t idle = 0;
  while (idle < n) {
    pfds.clear();
    which.clear();
    for (size_t i = 0; i < n; i++) {
      if (conns[i].idle) continue;
      short ev = conns[i].want == tls::Want::kWrite ? POLLOUT : POLLIN;
      pfds.push_back({server[i], ev, 0});
      which.push_back(i);
    }
    if (::poll(pfds.data(), pfds.size(), 30000) <= 0) {
      std::fprintf(stderr, "server: stalled with %zu of %zu idle\n", idle, n);
      return 1;
    }
    for (size_t k = 0; k < pfds.size(); k++) {
      if (pfds[k].revents == 0) continue;
      Conn& c = conns[which[k]];
      if (!Advance(c)) return 1;
      if (c.idle) idle++;
    }
  }
  const size_t heap1 = HeapInUse();
  const size_t rss1 = Resident();
  std::printf("%-40s  heap %6.1f KiB/conn   VmRSS %6.1f KiB/conn   (%zu connections)\n", v.name,
              (static_cast<double>(heap1) - heap0) / n / 1024,
              (static_cast<double>(rss1) - rss0) / n / 1024, n);
  std::fflush(stdout);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  conns.clear();
  for (int fd : server) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  if (n == 0) n = 1000;
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/tls_idle_memory_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  int rc = 0;
  if (!MakeCertificates(dir)) {
    std::fprintf(stderr, "the openssl command could not make certificates\n");
    rc = 1;
  }
  for (const Variant& v : kVariants) {
    if (rc != 0) break;
    pid_t pid = ::fork();
    if (pid == 0) std::_Exit(Measure(v, n, dir));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  std::system(("rm -rf " + dir).c_str());
  return rc;
}
