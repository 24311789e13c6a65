#include "tools/hostctl/cli.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/hostctl/command_table.h"
#include "tools/hostctl/console.h"
#include "tools/hostctl/control/socket.h"
#include "tools/hostctl/fleet_remote.h"
#include "tools/hostctl/http/auth.h"
#include "tools/hostctl/http/peer.h"
#include "tools/hostctl/hub/serve.h"
#include "tools/hostctl/link/agent_link.h"
#include "tools/hostctl/nats/url.h"
#include "tools/hostctl/remote.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

// Columns of the terminal on standard output; 0 when it is not a terminal.
size_t TerminalWidth() {
  if (!isatty(STDOUT_FILENO)) return 0;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Turns SIGINT and SIGTERM into a raised Interrupt, read on a thread of its own through a
// signalfd. A second signal ends the process at once.
class SignalWatcher {
 public:
  explicit SignalWatcher(Interrupt& interrupt) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    sigfd_ = signalfd(-1, &set, SFD_CLOEXEC);
    quitfd_ = eventfd(0, EFD_CLOEXEC);
    if (sigfd_ < 0 || quitfd_ < 0) {
      // Without a signalfd the default actions are the better choice.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return;
    }
    thread_ = std::thread([this, &interrupt] { run(interrupt); });
  }
  ~SignalWatcher() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(quitfd_, &one, sizeof one);
      thread_.join();
    }
    if (sigfd_ >= 0) close(sigfd_);
    if (quitfd_ >= 0) close(quitfd_);
  }

 private:
  void run(Interrupt& interrupt) {
    pollfd pfds[2] = {{sigfd_, POLLIN, 0}, {quitfd_, POLLIN, 0}};
    for (;;) {
      if (poll(pfds, 2, -1) < 0) continue;
      if (pfds[1].revents != 0) return;
      if (pfds[0].revents == 0) continue;
      signalfd_siginfo info{};
      if (read(sigfd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (interrupt.Raised()) _exit(128 + static_cast<int>(info.ssi_signo));
      interrupt.Raise();
    }
  }

  int sigfd_ = -1;
  int quitfd_ = -1;
  std::thread thread_;
};

// Whether every socket the web console listens on is bound to a loopback address.
bool WebListenerOnLoopback(const Listener& l) {
  for (int fd : l.fds()) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
        !http::IsLoopback(reinterpret_cast<sockaddr*>(&ss), len)) {
      return false;
    }
  }
  return !l.fds().empty();
}

// The names the web console's Host header may give besides the address connected to: this
// machine's name, the host --http was given by name, and those of --http-allow-host.
std::vector<std::string> WebHostNames(const Options& o) {
  std::vector<std::string> names = o.httpAllowHosts;
  char self[256] = {};
  if (gethostname(self, sizeof self - 1) == 0 && self[0] != '\0') names.emplace_back(self);
  auto given = ParseListenAddress(o.http);
  if (given.ok() && !given.value.host.empty()) names.push_back(given.value.host);
  return names;
}

// The control socket a serve claims, and the one a command dials first: the one named (--control
// or HOSTCTL_CONTROL), else this user's. A command that names none tries the system's after it.
std::string ControlPath(const Options& o) {
  return o.control.empty() ? DefaultControlPath() : o.control;
}

// The web console of a serve --http: its token, its HTTPS context and its listener, held here
// while the serve runs.
struct WebSetup {
  WebOptions web;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<tls::ServerContext> tls;
};

// Sets up `w` for --http (nothing without it); false, said on stderr, when it cannot be.
bool SetUpWeb(const Options& o, bool agentTLS, WebSetup& w) {
  // The web console's token: a file others can read is refused before anything listens.
  if (!o.httpToken.empty()) {
    auto token = http::ReadTokenFile(o.httpToken);
    if (!token.ok()) {
      std::cerr << "hostctl: --http-token: " << token.err.message() << '\n';
      return false;
    }
    w.web.token = std::move(token.value);
  }
  // HTTPS for the web console: the agents' certificate, and browsers' client certificates
  // from the web's own authority, never the agents'.
  if (!o.http.empty() && agentTLS) {
    auto ctx = tls::ServerContext::Create(tls::ServerSettings{o.tlsCert, o.tlsKey, o.httpClientCA});
    if (!ctx.ok()) {
      std::cerr << "hostctl: --http-client-ca: " << ctx.err.message() << '\n';
      return false;
    }
    w.tls = std::move(ctx.value);
    w.web.tls = w.tls.get();
  }
  if (o.http.empty()) return true;
  auto l = Listener::Listen(o.http);
  if (!l.ok()) {
    std::cerr << "hostctl: --http: " << l.err.message() << '\n';
    return false;
  }
  const bool clientCerts = w.tls && w.tls->requiresClientCertificate();
  if (Error e = http::CheckExposure(WebListenerOnLoopback(*l.value), !w.web.token.empty(),
                                    clientCerts, o.http)) {
    std::cerr << "hostctl: " << e.message() << '\n';
    return false;
  }
  // Without a token or client certificates, the owner of each peer's socket decides who is
  // served: a hub where that cannot be read would serve every local user.
  if (w.web.token.empty() && !clientCerts) {
    if (Error e = http::ProbePeerUid()) {
      std::cerr << "hostctl: --http " << o.http << ": " << e.message()
                << "; give --http-token FILE so that other local users are kept out\n";
      return false;
    }
  }
  w.web.allowHosts = WebHostNames(o);
  w.listener = std::move(l.value);
  w.web.listener = w.listener.get();
  return true;
}

int Serve(const Options& o, tls::ServerContext* agentTLS, Interrupt& interrupt) {
  WebSetup web;
  if (!SetUpWeb(o, agentTLS != nullptr, web)) return kExitFailure;
  const std::string control = ControlPath(o);
  // The system hub shares its socket with its own group; another hub only when asked.
  std::optional<gid_t> group;
  if (o.controlGroup) {
    group = static_cast<gid_t>(*o.controlGroup);
  } else if (control == kSystemControlPath) {
    group = getgid();
  }
  auto claimed = ControlSocket::Claim(control, group);
  if (!claimed.ok()) {
    std::cerr << "hostctl: " << claimed.err.message() << '\n';
    return kExitFailure;
  }
  auto listener = Listener::Listen(o.listen);
  if (!listener.ok()) {
    // A serve that never ran leaves no lock file behind.
    claimed.value->Abandon();
    std::cerr << "hostctl: " << listener.err.message() << '\n';
    return kExitFailure;
  }
  ServeSettings settings;
  settings.limits = o.limits;
  settings.tls = agentTLS;
  settings.web = std::move(web.web);
  FleetOptions& fleet = settings.fleet;
  if (!o.nats.empty()) {
    auto urls = nats::ParseUrls(o.nats);
    if (!urls.ok()) {
      std::cerr << "hostctl: --nats: " << urls.err.message() << '\n';
      return kExitFailure;
    }
    fleet.nats.emplace();
    fleet.nats->servers = std::move(urls.value);
    fleet.nats->tls.caFile = o.natsCA;
    fleet.nats->tls.certFile = o.natsCert;
    fleet.nats->tls.keyFile = o.natsKey;
    fleet.announceEvery = std::chrono::duration_cast<std::chrono::milliseconds>(o.natsAnnounce);
  }
  return RunServe(settings, *listener.value, *claimed.value, std::cerr, interrupt);
}

// A command through the serve that answers: the named one, else this user's, else the system's.
// Without one it fails when the command needs a serve, and otherwise says so and returns
// nullopt, for the one-shot console to listen for an agent itself.
std::optional<int> ThroughServe(const Options& o, Output& io, Interrupt& interrupt,
                                bool fleetNamed) {
  std::string control = ControlPath(o);
  auto dialed = DialControl(control);
  std::string also;  // the system socket, when it was tried too and nothing runs there
  if (!dialed.ok() && o.control.empty() && dialed.err.Is(ErrorKind::kNotExist)) {
    auto system = DialControl(kSystemControlPath);
    if (system.ok() || !system.err.Is(ErrorKind::kNotExist)) {
      control = kSystemControlPath;
      dialed = system;
    } else {
      also = std::string(", nor on ") + kSystemControlPath;
    }
  }
  if (dialed.ok()) return RunRemote(o, dialed.value, io, interrupt);
  // With a fleet named, a command means the hubs: listening for an agent instead would wait
  // for one that never dials.
  const bool needsServe = KindOf(o.command) == CommandKind::kServeOnly || !o.agents.empty() ||
                          !o.allNamed.empty() || o.all || o.controlNamed || fleetNamed;
  if (needsServe || !dialed.err.Is(ErrorKind::kNotExist)) {
    std::cerr << "hostctl: no serve answers on " << control << ": " << dialed.err.message() << also;
    if (control == kSystemControlPath && !dialed.err.Is(ErrorKind::kNotExist)) {
      std::cerr << " (the system serve's socket: root and members of its group may use it)";
    } else if (fleetNamed && !o.controlNamed) {
      std::cerr << "; HOSTCTL_NATS is set, and this command follows one hub: name it with "
                   "--control or HOSTCTL_CONTROL";
    } else {
      std::cerr << " (name a serve with --control or HOSTCTL_CONTROL)";
    }
    std::cerr << '\n';
    return FailureStatus(o);
  }
  // Said before listening, so that a mistyped or stopped hub is not taken for a quiet agent.
  std::cerr << "hostctl: no serve answers on " << control << also << "; listening on " << o.listen
            << " for an agent instead (name a serve with --control or "
            << "HOSTCTL_CONTROL)\n";
  return std::nullopt;
}

}  // namespace

int Main(int argc, char** argv) {
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "hostctl";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* controlEnv = std::getenv("HOSTCTL_CONTROL");
  const char* natsEnv = std::getenv("HOSTCTL_NATS");
  ParseOutcome parsed =
      ParseArgs(args, controlEnv != nullptr ? controlEnv : "", natsEnv != nullptr ? natsEnv : "");
  switch (parsed.action) {
    case ParseOutcome::Action::kHelp:
      std::cout << UsageText(program);
      return kExitOK;
    case ParseOutcome::Action::kUsageError:
      // What is wrong, and where the whole story is: the help text drowns the one line.
      std::cerr << "hostctl: " << parsed.error << "\nTry 'hostctl --help'.\n";
      return kExitUsage;
    case ParseOutcome::Action::kRun:
      break;
  }
  const Options& o = parsed.options;

  // A peer that goes away shows as a failed write, not as a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  Interrupt interrupt;
  SignalWatcher signals(interrupt);

  // Certificate and key problems show before anything listens.
  auto tls = LoadTLS(o.tlsCert, o.tlsKey, o.tlsClientCA);
  if (!tls.ok()) {
    std::cerr << "hostctl: " << tls.err.message() << '\n';
    return FailureStatus(o);
  }
  const char* columns = std::getenv("COLUMNS");
  Output io{std::cout, std::cerr, TableWidth(columns, TerminalWidth())};
  if (o.command == Command::kServe) return Serve(o, tls.value.get(), interrupt);
  // With --nats (or HOSTCTL_NATS) a command asks every hub of the fleet.
  if (!o.nats.empty()) return RunFleet(o, io, interrupt);
  // Without --listen, --spawn-agent or a certificate to serve, a command goes through a serve
  // when one answers.
  if (!o.listenGiven && o.spawnAgent.empty() && o.tlsCert.empty()) {
    const bool fleetNamed = natsEnv != nullptr && natsEnv[0] != '\0';
    if (std::optional<int> rc = ThroughServe(o, io, interrupt, fleetNamed)) return *rc;
  }

  auto listener = Listener::Listen(o.listen);
  if (!listener.ok()) {
    std::cerr << "hostctl: " << listener.err.message() << '\n';
    return FailureStatus(o);
  }
  return RunConsole(o, *listener.value, io, interrupt, tls.value.get());
}

}  // namespace hostagent::hostctl
