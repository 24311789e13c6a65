/*
 * Runs the hub's single event loop: it opens the epoll set, admits agents, hands each ready event
 * to the part that owns its kind, and enforces deadlines. Run repeats a fixed round of waiting,
 * dispatching, giving freed turns, sweeping when due and ticking the fleet. Events carry a serial
 * instead of a pointer, so one for an agent already removed from agents_ finds nothing. The sweep
 * gathers the links to close or admit before it acts on them, and shutdown takes everything down
 * once.
 */
#include "tools/hostctl/hub/hub.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "pkg/text/terminal.h"
#include "pkg/timeutil/duration.h"
#include "pkg/timeutil/local_time.h"
#include "utils/ip/keepalive.h"

namespace hostagent::hostctl {
namespace {

using namespace std::chrono_literals;

constexpr auto kSweepEvery = 100ms;
// An agent that answered "system.os_info" but not "system.identity" within this is held all
// the same, known by its address.
constexpr auto kIdentityGrace = 3s;
constexpr int kMaxEvents = 256;
// Threads that decode agents' large answers off the loop.
constexpr size_t kDecodeThreads = 2;
// How far below the loop they run: a decode yields the CPU to the loop on a busy host.
constexpr int kDecodeNiceness = 10;

}  // namespace

// The parts are given limits_, the hub's own copy, so that member has to stay declared before
// them. The span handed to peers_ is three announcement intervals but at least a second: 5 s gives
// 15 s, while 200 ms would give 600 ms and is raised to 1 s.
Hub::Hub(const HubLimits& limits, Listener& listener, ControlSocket& control, std::ostream& log,
         Interrupt& interrupt, const tls::ServerContext* tls, const WebOptions& web,
         const FleetOptions& fleet)
    : EventLoop(log),
      limits_(limits),
      listener_(listener),
      control_(control),
      interrupt_(interrupt),
      tls_(tls),
      registry_(limits_),
      controls_(*this, *this, limits_, control),
      web_(*this, *this, limits_, web),
      calls_(*this, *this),
      fleet_(fleet),
      peers_(std::max<std::chrono::milliseconds>(3 * fleet.announceEvery, 1s), 1024) {}

// Does nothing after a full Run, which has already shut down; it does the closing when start
// failed or Run was never called.
Hub::~Hub() {
  shutdown();
}

int Hub::Run() {
  if (!start()) return 1;
  epoll_event events[kMaxEvents];
  lastSweep_ = Clock::now();
  while (!interrupt_.Raised()) {
    // An interrupt without a descriptor cannot wake the wait, so its flag is polled at the shorter
    // interval. With one, the wait stays bounded all the same, so that sweeps and fleet timers run
    // on an idle hub.
    int n = waitEvents(events, kMaxEvents, interrupt_.fd() >= 0 ? 100 : 50);
    // A wait cut short by a signal leaves n negative: no event is dispatched, but the rest of the
    // round still runs.
    if (n < 0 && errno != EINTR) {
      logLine("cannot wait for events: " + ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n && !interrupt_.Raised(); i++) dispatchGuarded(events[i]);
    giveTurns();
    if (Clock::now() - lastSweep_ >= kSweepEvery) {
      try {
        sweep();
      } catch (const std::bad_alloc&) {
        logLimited("oom", "out of memory while checking the connections' deadlines");
      }
      // Set after a failed sweep too, so that one short of memory is not repeated at once.
      lastSweep_ = Clock::now();
      // A second time, for turns freed by links the sweep closed; they would otherwise wait for
      // the next round.
      giveTurns();
    }
    if (nats_) {
      try {
        fleetTick();
      } catch (const std::bad_alloc&) {
        logLimited("oom", "out of memory while serving the fleet");
      }
    }
  }
  shutdown();
  logLine("stopped");
  return 0;
}

bool Hub::start() {
  if (!openLoop()) return false;
  for (size_t i = 0; i < listener_.fds().size(); i++) {
    // The listener's index travels in place of a serial, and acceptAgents uses it to find the
    // descriptor again.
    watch(listener_.fds()[i], Kind::kListener, i, EPOLLIN);
  }
  int ctlFlags = fcntl(control_.fd(), F_GETFL);
  // With a blocking socket, a client that left between the event and the accept could stall the
  // whole loop.
  if (ctlFlags >= 0) fcntl(control_.fd(), F_SETFL, ctlFlags | O_NONBLOCK);
  watch(control_.fd(), Kind::kControlListener, 0, EPOLLIN);
  if (interrupt_.fd() >= 0) watch(interrupt_.fd(), Kind::kInterrupt, 0, EPOLLIN);
  logLine("serving agents on " + listener_.Describe() + (tls_ ? " (TLS)" : "") +
          "; control socket " + control_.path());
  web_.Start();
  startFleet();
  pool_ = std::make_unique<WorkerPool>();
  // Failing to start the threads does not stop the hub: pool_ goes back to null, and start still
  // succeeds.
  if (Error e = pool_->Start(kDecodeThreads, kDecodeNiceness)) {
    logLine("large answers are decoded on the loop: " + e.message());
    pool_.reset();
  } else {
    watch(pool_->fd(), Kind::kPool, 0, EPOLLIN);
  }
  return true;
}

void Hub::dispatchGuarded(const epoll_event& ev) {
  try {
    dispatch(ev);
  } catch (const std::bad_alloc&) {
    // Whoever needed the memory loses its connection; everyone else goes on.
    const Kind kind = KindOf(ev);
    // Read from the event and not from the connection, which the failed handler may have freed
    // already.
    const uint64_t serial = SerialOf(ev);
    if (kind == Kind::kAgent) {
      closeAgent(serial, "out of memory while serving it");
    } else if (kind == Kind::kControl) {
      controls_.Close(serial, "out of memory while serving it");
    } else if (kind == Kind::kWeb) {
      web_.Close(serial, "out of memory while serving it");
    } else if (kind == Kind::kNats) {
      logLimited("oom", "out of memory while reading from NATS");
    } else {
      logLimited("oom", "out of memory while accepting a connection");
    }
  }
}

void Hub::dispatch(const epoll_event& ev) {
  const Kind kind = KindOf(ev);
  const uint64_t serial = SerialOf(ev);
  switch (kind) {
    case Kind::kListener:
      if (serial < listener_.fds().size()) acceptAgents(serial);
      return;
    case Kind::kControlListener:
      controls_.Accept();
      return;
    case Kind::kInterrupt:
      // The event only has to end the wait; Run tests Raised itself.
      return;
    case Kind::kAgent: {
      auto it = agents_.find(serial);
      if (it != agents_.end()) agentEvents(*it->second, ev.events);
      return;
    }
    case Kind::kControl:
      controls_.Events(serial, ev.events);
      return;
    case Kind::kWebListener:
      web_.Accept(serial);
      return;
    case Kind::kWeb:
      web_.Events(serial, ev.events);
      return;
    case Kind::kNats:
      fleetEvents(ev.events);
      return;
    case Kind::kPool:
      if (pool_) pool_->Drain();
      return;
  }
}

void Hub::acceptAgents(uint64_t index) {
  const Door door = doorOf(listener_.fds()[index], Kind::kListener, index, true);
  const DoorLines lines{"emfile",
                        [this] {
                          return "connection refused: out of file descriptors (" +
                                 std::to_string(agents_.size() + controls_.size()) + " held)";
                        },
                        "accept", "cannot accept an agent: "};
  acceptAll(door, lines, [this](Taken& c) { admitAgent(c); });
}

// Takes charge of the descriptor: every refusal below must close it, and once the connection is in
// agents_ it is closed with that entry.
void Hub::admitAgent(Taken& c) {
  const int fd = c.fd;
  const std::string address = PeerAddress(reinterpret_cast<sockaddr*>(&c.peer), c.peerLen);
  const std::string host = AddressHost(address);
  if (agents_.size() + controls_.size() >= limits_.maxConnections) {
    close(fd);
    logLimited("max-conns", "connection from " + address +
                                " refused: " + std::to_string(limits_.maxConnections) +
                                " connections are held (--max-conns)");
    return;
  }
  // Past the unanswered ones allowed, a connection waits its turn while there is room.
  const bool waits = !registry_.StrangerFits(host);
  // Waiting links may take only half of the places. With 1000 connections allowed, a newcomer that
  // must wait is refused once 500 are queued, which leaves room for agents that can be asked now.
  if (waits && registry_.queued() >= limits_.maxConnections / 2) {
    close(fd);
    logLimited("queued", "connection from " + address +
                             " refused: " + std::to_string(registry_.queued()) +
                             " connections wait their turn, half of --max-conns");
    return;
  }
  if (waits && !registry_.QueueFits(host)) {
    close(fd);
    logLimited("unproven " + host,
               "connection from " + address +
                   " refused: " + std::to_string(limits_.maxUnprovenPerAddress) +
                   " connections from that address are not agents yet (--max-unproven)");
    return;
  }
  // Liveness probes as the agent sets them on its own end: a host that vanishes without a
  // reset is found lost.
  ip::SetLinkOptions(fd);
  auto a = std::make_unique<AgentConn>();
  a->serial = newSerial();
  a->fd = fd;
  a->address = address;
  a->host = host;
  a->acceptedAt = Clock::now();
  a->lastHeard = a->acceptedAt;
  a->in.SetMaxBody(limits_.maxInput);
  // A waiting link is not read yet, so it is armed only for the peer's hang-up.
  a->armed = waits ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
  if (!waits) {  // one waiting its turn starts its TLS then
    if (Error e = startAgentTLS(*a)) {
      close(fd);
      logLimited("tls-start", "connection from " + address + " refused: " + e.message());
      return;
    }
  }
  if (!watch(fd, Kind::kAgent, a->serial, a->armed)) {
    logLimited("epoll", "connection from " + address + " refused: " + ErrnoText(errno));
    // The TLS session goes first, while the descriptor it works on is still open.
    a->tls.reset();
    close(fd);
    return;
  }
  // Stays valid after the move below, as the map takes over the pointer and the object itself does
  // not move.
  AgentConn& ref = *a;
  agents_.emplace(a->serial, std::move(a));
  if (waits) {
    queueAgent(ref);
    return;
  }
  // Counted only once nothing here can refuse the connection any more, so the early returns have
  // no count to undo.
  registry_.StrangerCame(host);
  beginHello(ref);
}

void Hub::sweep() {
  const auto t = Clock::now();
  // Closing or admitting an agent may change agents_, so both wait until the walk is over.
  std::vector<std::pair<uint64_t, std::string>> drop;
  std::vector<uint64_t> admitNow;
  for (auto& [serial, a] : agents_) {
    if (a->queued) {
      // A queued link has not been asked anything, so only the queue's own limit applies to it and
      // the checks below are skipped.
      if (t - a->acceptedAt > limits_.queueTimeout) {
        drop.emplace_back(serial, "it waited its turn for more than " +
                                      timeutil::FormatDuration(limits_.queueTimeout));
      }
      continue;
    }
    // Comes before the hello limit and skips it. A link accepted 3.5 s ago that gave its host name
    // but no identity is admitted; one that gave neither goes on to the hello check.
    if (!a->held && a->gotHostName && !a->gotIdentity && t - a->acceptedAt > kIdentityGrace) {
      admitNow.push_back(serial);
      continue;
    }
    // At most one reason is recorded for each link, so none is closed twice. The send limit counts
    // from the last progress and not from when the output was queued, so a slow reader that keeps
    // taking bytes stays.
    if (!a->held && t - a->acceptedAt > limits_.helloTimeout) {
      drop.emplace_back(
          serial,
          a->handshaking
              ? "no TLS handshake within " + timeutil::FormatDuration(limits_.helloTimeout)
              : "no answer as an agent within " + timeutil::FormatDuration(limits_.helloTimeout));
    } else if (a->in.InMessage() && t - a->messageStart > limits_.messageTimeout) {
      drop.emplace_back(serial, "a message stopped coming: not whole within " +
                                    timeutil::FormatDuration(limits_.messageTimeout));
    } else if (!a->out.empty() && t - a->out.progress > limits_.agentSendStall) {
      drop.emplace_back(serial, "it reads nothing: a write made no progress for " +
                                    timeutil::FormatDuration(limits_.agentSendStall));
    }
  }
  for (auto& [serial, why] : drop) closeAgent(serial, why);
  for (uint64_t serial : admitNow) {
    // Looked up again, since the closings and admissions before this one may have removed it.
    auto it = agents_.find(serial);
    if (it == agents_.end()) continue;
    // The open identity request is given up before admission, so that a late reply to it finds no
    // call.
    forgetCall(*it->second, it->second->identityCall);
    it->second->gotIdentity = true;
    admit(*it->second);
  }

  controls_.Sweep(t);

  // Listeners paused while out of descriptors (or failing) try again.
  resumeDoors();
  calls_.Expire(t);
  wakeQuiet(t);
  web_.Sweep(t);

  const int64_t wall = now();
  // Passed as a bare number, so now() and keepLost have to count in the same unit.
  const int64_t keep = limits_.keepLost.count();
  registry_.lost().Expire(wall, keep);
  forgetQuietKeys(t);
}

void Hub::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  if (!agents_.empty() || controls_.size() != 0) {
    logLine("stopping: closing " + std::to_string(registry_.held()) + " agents and " +
            std::to_string(controls_.size()) + " control clients");
  }
  controls_.CloseAll();
  web_.CloseAll();
  // Dropped without delivering failures, and before the agents' links close, as the clients are
  // already gone.
  calls_.Clear();
  if (nats_) nats_->Close();
  // Links are closed in place instead of through closeAgent, so the map does not change during the
  // walk and is emptied afterwards.
  for (auto& [serial, a] : agents_) {
    if (a->tls) a->tls->Close();
    a->tls.reset();
    close(a->fd);
  }
  agents_.clear();
  decodeQueue_.clear();
  forgetDoors();
  pool_.reset();  // decodes in flight are dropped with their outcomes
  control_.Close();
}

}  // namespace hostagent::hostctl
