// The hub as one of a fleet: its link to NATS in the same loop as everything else, its
// announcements, and the consoles' fleet requests answered for the agents it holds. Nothing a
// message on our subjects holds reaches an agent before it has been decoded and checked.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tools/hostctl/hub/hub.h"
#include "tools/hostctl/nats/random.h"

namespace hostagent::hostctl {
namespace {

// Fleet calls served at once; one more is told the hub is busy.
constexpr size_t kMaxFleetCalls = 64;
// The longest wait for answers a fleet call may ask for.
constexpr int64_t kMaxFleetTimeoutMs = 600 * 1000;

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "hub";
  std::string name(buf);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '_';
  }
  return name;
}

// Twelve random letters and digits: a new one on every run, so that a restarted hub is a new
// hub to the consoles.
std::string RunID() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t state = nats::RandomSeed();
  std::string id;
  for (int i = 0; i < 12; i++) id += kAlphabet[nats::NextRandom(&state) % 36];
  return id;
}

}  // namespace

void Hub::startFleet() {
  if (!fleet_.nats) return;
  hubName_ = HostName();
  hubID_ = RunID() + "-" + hubName_;
  nats::Options o = *fleet_.nats;
  o.name = "hostctl serve " + hubID_;
  // A request too large for us is read and dropped, not a reason to lose the link.
  o.maxPayloadCap = std::max<size_t>(o.maxPayloadCap, 16u << 20);
  nats_ = std::make_unique<nats::Client>(std::move(o));
  nats_->SetStateHandler([this](nats::State s, const Error& why) {
    if (s == nats::State::kConnected) {
      logLine("fleet: linked to NATS at " + nats_->ServerAddress() + " as hub " + hubID_);
      nextAnnounce_ = Clock::now();  // at once: consoles learn of this hub
    } else if (s == nats::State::kReconnectWait) {
      logLimited("fleet-link", "fleet: no link to NATS, redialling: " + why.message());
    }
  });
  nats_->SetServerErrorHandler([this](const std::string& text) {
    logLimited("fleet-server", "fleet: the NATS server says: " + text);
  });
  auto handler = [this](void (Hub::*fn)(const nats::Message&)) {
    return [this, fn](const nats::Message& m) { (this->*fn)(m); };
  };
  nats_->Subscribe(fleet::kAnnounceSubject, "", handler(&Hub::fleetAnnouncement));
  nats_->Subscribe(fleet::kAgentsSubject, "", handler(&Hub::fleetAgents));
  nats_->Subscribe(fleet::kCallSubject, "", handler(&Hub::fleetCall));
  if (Error e = nats_->Start(Clock::now())) {
    logLine("fleet: cannot start: " + e.message());
    nats_.reset();
    return;
  }
  logLine("fleet: hub " + hubID_ + " dialling NATS at " + nats_->ServerAddress());
  fleetSync();
}

void Hub::fleetSync() {
  if (!nats_) return;
  const int fd = nats_->Fd();
  if (fd < 0) {
    // The client closed its socket, which took it out of the epoll set.
    natsFd_ = -1;
    return;
  }
  const uint32_t events =
      (nats_->WantsRead() ? EPOLLIN : 0u) | (nats_->WantsWrite() ? EPOLLOUT : 0u);
  // A redial may hand back the same descriptor number for a new socket: modify, and add when
  // the set no longer knows it. The old socket is never removed by number, as that number may
  // belong to an agent by now.
  if (fd != natsFd_ || !rewatch(fd, Kind::kNats, 0, events)) {
    if (!watch(fd, Kind::kNats, 0, events) && errno == EEXIST) rewatch(fd, Kind::kNats, 0, events);
  }
  natsFd_ = fd;
}

void Hub::fleetEvents(uint32_t events) {
  if (!nats_) return;
  const auto t = Clock::now();
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) nats_->HandleReadable(t);
  if ((events & EPOLLOUT) != 0 && nats_->Fd() >= 0) nats_->HandleWritable(t);
  fleetSync();
}

void Hub::fleetTick() {
  const auto t = Clock::now();
  bool touched = false;
  if (t >= nats_->NextDeadline()) {
    nats_->Tick(t);
    touched = true;
  }
  if (nats_->state() == nats::State::kConnected && t >= nextAnnounce_) {
    nextAnnounce_ = t + fleet_.announceEvery;
    json::Writer w;
    WriteJSON(w, fleetSelf());
    if (Error e = nats_->Publish(fleet::kAnnounceSubject, w.str())) {
      logLimited("fleet-announce", "fleet: cannot announce this hub: " + e.message());
    }
    touched = true;
  }
  if (touched) fleetSync();
}

fleet::HubInfo Hub::fleetSelf() const {
  return fleet::HubInfo{hubID_, hubName_, listener_.Describe(),
                        static_cast<int64_t>(registry_.held())};
}

void Hub::fleetDropped(std::string_view subject, std::string_view why) {
  logLimited("fleet-drop " + std::string(subject),
             "fleet: dropped a message on " + std::string(subject) + ": " + std::string(why));
}

void Hub::fleetAnnouncement(const nats::Message& m) {
  auto h = fleet::DecodeAnnouncement(m.payload);
  if (!h.ok()) {
    fleetDropped(m.subject, h.err.message());
    return;
  }
  if (h.value.id == hubID_) return;  // our own, come back
  const auto t = Clock::now();
  // A hub new to us has just started, and knows nothing of us yet: we announce ourselves soon
  // (at most five times a second, however many new hubs there are), so that its first replies
  // name every hub.
  if (!peers_.Knows(h.value.id) && t - lastEagerAnnounce_ >= std::chrono::milliseconds(200)) {
    lastEagerAnnounce_ = t;
    nextAnnounce_ = std::min(nextAnnounce_, t);
  }
  if (!peers_.Heard(h.value, t)) {
    fleetDropped(m.subject, "too many hubs heard lately; hub " + h.value.id + " not noted");
  }
}

bool Hub::fleetReply(const std::string& to, const fleet::Reply& r) {
  const std::string text = fleet::EncodeReply(r);
  const std::string id = hubID_ + "." + std::to_string(++chunkSeq_);
  Error e = nats_->PublishChunked(to, text, id);
  // Called from an agent's answer as well as from the link's own events: the output may now
  // want the socket writable.
  fleetSync();
  if (e) {
    logLimited("fleet-reply", "fleet: cannot answer a console: " + e.message());
    return false;
  }
  return true;
}

void Hub::fleetAgents(const nats::Message& m) {
  if (m.reply.empty()) {
    fleetDropped(m.subject, "a request with no reply subject");
    return;
  }
  if (m.payload.size() > fleet::kMaxRequest) {
    fleetDropped(m.subject, "a request of " + std::to_string(m.payload.size()) + " bytes");
    return;
  }
  fleet::Reply r;
  r.kind = fleet::Reply::Kind::kAgents;
  r.hub = fleetSelf();
  r.nonce = fleet::RequestNonce(m.payload);
  r.peers = peers_.Recent(Clock::now());
  r.agents = knownAgents();
  fleetReply(m.reply, r);
}

void Hub::fleetCall(const nats::Message& m) {
  if (m.reply.empty()) {
    fleetDropped(m.subject, "a request with no reply subject");
    return;
  }
  fleet::Reply r;
  r.hub = fleetSelf();
  auto checked = fleet::CheckCallRequest(m.payload, kMaxFleetTimeoutMs);
  r.nonce = checked.ok() ? checked.value.nonce : fleet::RequestNonce(m.payload);
  if (!checked.ok()) {
    fleetDropped(m.subject, checked.err.message());
    r.kind = fleet::Reply::Kind::kError;
    r.error = checked.err.message();
    fleetReply(m.reply, r);
    return;
  }
  if (fleetCalls_ >= kMaxFleetCalls) {
    logLimited("fleet-busy", "fleet: a call refused: " + std::to_string(kMaxFleetCalls) +
                                 " fleet calls are running");
    r.kind = fleet::Reply::Kind::kError;
    r.error = "hub " + hubID_ + " is busy: " + std::to_string(kMaxFleetCalls) +
              " fleet calls are running";
    fleetReply(m.reply, r);
    return;
  }
  CallRequest& c = checked.value;
  // Each hub picks what it holds of the selection; a name that matches nothing here is held
  // by another hub, or by none, which the console tells.
  const std::vector<AgentInfo> known = knownAgents();
  std::vector<AgentInfo> picked;
  auto add = [&](const Selection& s) -> Error {
    auto got = SelectAgents(known, s);
    if (!got.ok()) return got.err.Is(ErrorKind::kNotExist) ? Error() : got.err;
    for (AgentInfo& a : got.value) {
      bool dup = false;
      for (const AgentInfo& p : picked) dup = dup || p.serial == a.serial;
      if (!dup) picked.push_back(std::move(a));
    }
    return Error();
  };
  Error refused;
  if (c.all) {
    refused = add(Selection{{}, {}, true});
  } else {
    for (const std::string& a : c.agents) {
      if (!refused) refused = add(Selection{{a}, {}, false});
    }
    for (const std::string& n : c.allNamed) {
      if (!refused) refused = add(Selection{{}, {n}, false});
    }
  }
  if (refused) {
    r.kind = fleet::Reply::Kind::kError;
    r.error = refused.message();
    fleetReply(m.reply, r);
    return;
  }
  r.kind = fleet::Reply::Kind::kPicked;
  r.peers = peers_.Recent(Clock::now());
  r.agents = picked;
  if (!fleetReply(m.reply, r)) return;
  if (picked.empty()) {
    fleet::Reply done;
    done.kind = fleet::Reply::Kind::kDone;
    done.hub = r.hub;
    done.nonce = r.nonce;
    fleetReply(m.reply, done);
    return;
  }
  const uint64_t serial = calls_.New(FanOut::Sink::kFleet, 0, c.method, std::move(c.params),
                                     std::move(picked), std::chrono::milliseconds(c.timeoutMs));
  calls_.Find(serial)->replyTo = m.reply;
  calls_.Find(serial)->nonce = r.nonce;
  fleetCalls_++;
  calls_.Send(serial);
}

void Hub::fleetAnswer(const FanOut& f, const Answer& a) {
  if (!nats_) return;
  fleet::Reply r;
  r.kind = fleet::Reply::Kind::kAnswer;
  r.hub = fleetSelf();
  r.nonce = f.nonce;
  r.answer = a;
  fleetReply(f.replyTo, r);
}

void Hub::endFleetCall(FanOut& f) {
  fleet::Reply r;
  r.kind = fleet::Reply::Kind::kDone;
  r.hub = fleetSelf();
  r.nonce = f.nonce;
  r.summary = f.summary;
  const std::string to = f.replyTo;
  calls_.Erase(f.serial);
  if (fleetCalls_ > 0) fleetCalls_--;
  if (nats_) fleetReply(to, r);
}

}  // namespace hostagent::hostctl
