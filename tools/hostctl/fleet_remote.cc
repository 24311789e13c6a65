#include "tools/hostctl/fleet_remote.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/json/encodable.h"
#include "pkg/json/value.h"
#include "tools/hostctl/answer_printer.h"
#include "tools/hostctl/commands.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/fleet/merge.h"
#include "tools/hostctl/fleet/protocol.h"
#include "tools/hostctl/nats/chunk.h"
#include "tools/hostctl/nats/client.h"
#include "tools/hostctl/remote_commands.h"
#include "tools/hostctl/serve_client.h"
#include "tools/hostctl/show/agent_list.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// agents waits this long for the hubs unless --timeout says otherwise.
constexpr milliseconds kAgentsWait{2000};
// After a call's own time, the hubs' closing replies may still be on their way.
constexpr milliseconds kCallGrace{2000};
// The table is laid out once every hub known has said whom it picked, or this long after the
// first did, so that one silent hub does not hold back the others' answers.
constexpr milliseconds kLayoutWait{300};
// How long the console waits, after every hub it knows of has finished, for one it does not.
constexpr milliseconds kSettle{50};
// From the start to a link with NATS.
constexpr milliseconds kConnectWait{5000};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HubText(const fleet::HubInfo& h) {
  return h.name.empty() || h.id.find(h.name) != std::string::npos ? h.id
                                                                  : h.name + " (" + h.id + ")";
}

// The link to NATS, driven until a condition holds or a deadline passes.
class Link {
 public:
  Link(nats::Options o, Interrupt& interrupt) : c_(std::move(o)), interrupt_(interrupt) {}
  nats::Client& client() { return c_; }

  // Runs the client until `done()` or `deadline`; false when interrupted.
  template <class Done>
  bool RunUntil(Clock::time_point deadline, Done done) {
    while (!done()) {
      if (interrupt_.Raised()) return false;
      const auto now = Clock::now();
      if (now >= deadline) return true;
      if (now >= c_.NextDeadline()) c_.Tick(now);
      auto until = std::min({deadline, c_.NextDeadline(), now + milliseconds(20)});
      const int wait = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(until - now).count()));
      pollfd p[2] = {{c_.Fd(), 0, 0}, {interrupt_.fd(), POLLIN, 0}};
      if (c_.WantsRead()) p[0].events |= POLLIN;
      if (c_.WantsWrite()) p[0].events |= POLLOUT;
      if (poll(p, 2, wait) <= 0) continue;
      if (p[0].fd >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        c_.HandleReadable(Clock::now());
      }
      if (p[0].fd >= 0 && (p[0].revents & POLLOUT) != 0 && c_.Fd() == p[0].fd) {
        c_.HandleWritable(Clock::now());
      }
    }
    return true;
  }

 private:
  nats::Client c_;
  Interrupt& interrupt_;
};

// What the console hears of the hubs: who is there, who has finished, and the replies. A reply
// without this run's nonce answers some other request (one aimed at our inbox by someone else):
// it is dropped, and counted.
class Gather {
 public:
  Gather(Output& io, std::string nonce) : io_(io), nonce_(std::move(nonce)) {}
  const std::string& nonce() const { return nonce_; }

  // A message on the request's inbox: a reply, or one chunk of it.
  void Message(const nats::Message& m, std::vector<fleet::Reply>* out) {
    std::string payload;
    auto chunk = nats::ParseChunkHeaders(m.headers);
    if (!chunk.ok()) return Bad(chunk.err.message());
    if (chunk.value) {
      auto whole = chunks_.Add(*chunk.value, m.payload, Clock::now());
      if (!whole.ok()) return Bad(whole.err.message());
      if (!whole.value) return;
      payload = std::move(*whole.value);
    } else {
      payload = m.payload;
    }
    auto r = fleet::DecodeReply(payload);
    if (!r.ok()) return Bad(r.err.message());
    if (r.value.nonce != nonce_) {
      foreign_++;
      return;
    }
    Heard(r.value.hub);
    for (const fleet::HubInfo& p : r.value.peers) Heard(p);
    out->push_back(std::move(r.value));
  }
  void Announced(const nats::Message& m) {
    auto h = fleet::DecodeAnnouncement(m.payload);
    if (h.ok()) Heard(h.value);
  }
  void Finished(const std::string& hub) {
    finished_.insert(hub);
    lastFinish_ = Clock::now();
  }
  // Every hub heard of has finished, the last a moment ago: a hub that started just now may
  // be unknown yet to the others, and its reply close behind theirs.
  bool AllFinished() const {
    if (hubs_.empty() || Clock::now() - lastFinish_ < kSettle) return false;
    return std::all_of(hubs_.begin(), hubs_.end(),
                       [&](const auto& h) { return finished_.count(h.first) != 0; });
  }
  // Names each hub heard of that has not finished; the number of them.
  size_t TellMissing(milliseconds waited) {
    size_t n = 0;
    for (const auto& [id, h] : hubs_) {
      if (finished_.count(id) != 0) continue;
      n++;
      io_.err << "hostctl: hub " << Sanitize(HubText(h)) << " at " << Sanitize(h.address)
              << " did not answer within " << waited.count() << "ms\n";
    }
    if (foreign_ > 0) {
      io_.err << "hostctl: " << foreign_ << " replies to another request dropped\n";
    }
    if (bad_ > 0) {
      io_.err << "hostctl: " << bad_ << " unreadable replies dropped (" << Sanitize(firstBad_)
              << ")\n";
    }
    io_.err.flush();
    return n;
  }
  size_t Known() const { return hubs_.size(); }
  void Expire() { chunks_.Expire(Clock::now()); }

 private:
  void Heard(const fleet::HubInfo& h) {
    // Bounded like the hubs' own table: a flood of forged peers cannot grow it without end.
    if (hubs_.size() < 1024 || hubs_.count(h.id) != 0) hubs_[h.id] = h;
  }
  void Bad(const std::string& why) {
    if (bad_++ == 0) firstBad_ = why;
  }

  Output& io_;
  const std::string nonce_;
  size_t foreign_ = 0;
  nats::Reassembler chunks_;
  std::map<std::string, fleet::HubInfo> hubs_;
  std::set<std::string> finished_;
  Clock::time_point lastFinish_;
  size_t bad_ = 0;
  std::string firstBad_;
};

Result<nats::Options> LinkOptions(const Options& o) {
  Result<nats::Options> out;
  auto urls = nats::ParseUrls(o.nats);
  if (!urls.ok()) {
    out.err = urls.err;
    return out;
  }
  out.value.servers = std::move(urls.value);
  out.value.tls.caFile = o.natsCA;
  out.value.tls.certFile = o.natsCert;
  out.value.tls.keyFile = o.natsKey;
  out.value.inboxPrefix =
      o.natsInbox.empty() ? nats::InboxPrefixFor(out.value.servers.front()) : o.natsInbox;
  // One try of the list, then the console reports.
  out.value.connectTimeout = kConnectWait;
  return out;
}

int Fail(const Options& o, Output& io, const std::string& message, int status) {
  FailRemote(io, message);
  return status == kExitOK ? FailureStatus(o) : status;
}

int RunAgents(const Options& o, Output& io, Link& link, Gather& g, Clock::time_point deadline,
              milliseconds wait) {
  std::vector<fleet::Reply> replies;
  json::Writer ask;
  ask.BeginObject();
  ask.Key("nonce");
  ask.String(g.nonce());
  ask.EndObject();
  auto req = link.client().Request(
      fleet::kAgentsSubject, ask.str(), {wait, 0, {}},
      [&](const nats::Message& m) {
        const size_t before = replies.size();
        g.Message(m, &replies);
        for (size_t i = before; i < replies.size(); i++) g.Finished(replies[i].hub.id);
      },
      [](const Error&) {}, Clock::now());
  if (!req.ok()) return Fail(o, io, req.err.message(), kExitFailure);
  if (!link.RunUntil(deadline, [&] { return g.AllFinished(); })) {
    return Fail(o, io, "interrupted", kExitFailure);
  }
  link.client().CancelRequest(req.value);

  std::vector<fleet::HubAgents> hubs;
  std::set<std::string> seen;
  for (fleet::Reply& r : replies) {
    if (r.kind != fleet::Reply::Kind::kAgents || !seen.insert(r.hub.id).second) continue;
    hubs.push_back(fleet::HubAgents{r.hub, std::move(r.agents)});
  }
  fleet::MergedAgents merged = fleet::MergeAgents(hubs);
  for (const std::string& c : merged.conflicts)
    io.err << "hostctl: conflict: " << Sanitize(c) << '\n';
  const size_t missing = g.TellMissing(wait);
  const int64_t now = NowSeconds();
  std::vector<AgentInfo> shown;
  for (size_t i : AgentOrder(merged.agents, o.agentStates)) shown.push_back(merged.agents[i]);
  std::vector<std::string> lines;
  if (o.json) {
    for (const AgentInfo& a : shown) {
      json::Writer w;
      WriteJSON(w, a);
      auto doc = json::Document::Parse(w.Take());
      if (doc.ok()) lines.push_back(AgentJSONLine(*doc.value, doc.value->root(), a, now));
    }
  } else {
    lines = AgentTableOr(hubs.empty() ? "no hub answered" : "no agent is connected",
                         !merged.agents.empty(), shown, now, io.width);
  }
  for (const std::string& line : lines) io.out << line << '\n';
  io.out.flush();
  io.err.flush();
  if (missing > 0 || hubs.empty()) {
    if (hubs.empty() && missing == 0) FailRemote(io, "no hub answered through NATS");
    return kExitAgentFailed;
  }
  for (const AgentInfo& a : shown) {
    if (NeedsAttention(a)) return kExitFailure;
  }
  return kExitOK;
}

// A call's replies, turned into the printer's picked list and answers: the agents each hub
// picked, merged once every hub has told (an id claimed twice answers once), and each answer
// given the index of its agent in the merged list.
class CallMerge {
 public:
  CallMerge(AnswerPrinter& printer, Output& io) : printer_(printer), io_(io) {}

  void Reply(fleet::Reply r, Gather& g) {
    const std::string& hub = r.hub.id;
    switch (r.kind) {
      case fleet::Reply::Kind::kPicked:
        if (picked_.count(hub) != 0) return;
        if (!firstPicked_) firstPicked_ = Clock::now();
        picked_[hub] = hubs_.size();
        hubs_.push_back(fleet::HubAgents{r.hub, std::move(r.agents)});
        if (laidOut_) Extend(hubs_.size() - 1);
        return;
      case fleet::Reply::Kind::kAnswer: {
        auto h = picked_.find(hub);
        if (h == picked_.end()) return;  // no picked list came first: not a reply of ours
        if (!laidOut_) {
          held_.push_back({h->second, std::move(r.answer)});
        } else {
          Deliver(h->second, std::move(r.answer));
        }
        return;
      }
      case fleet::Reply::Kind::kDone:
        g.Finished(hub);
        return;
      case fleet::Reply::Kind::kAgents:
        return;  // not a call's
      case fleet::Reply::Kind::kError:
        g.Finished(hub);
        errors_++;
        io_.err << "hostctl: hub " << Sanitize(HubText(r.hub)) << ": " << Sanitize(r.error) << '\n';
        io_.err.flush();
        return;
    }
  }

  // Lays the table out when every hub known has picked, or kLayoutWait after the first did.
  void MaybeLayOut(const Gather& g, bool force) {
    if (laidOut_ || !firstPicked_) return;
    if (!force && picked_.size() < g.Known() && Clock::now() - *firstPicked_ < kLayoutWait) return;
    laidOut_ = true;
    fleet::MergedAgents m = fleet::MergeAgents(hubs_);
    for (const std::string& c : m.conflicts) {
      io_.err << "hostctl: conflict: " << Sanitize(c) << " (asked once)\n";
    }
    io_.err.flush();
    for (size_t i = 0; i < m.agents.size(); i++) index_[m.from[i]] = static_cast<int64_t>(i);
    shown_ = m.agents;
    for (const AgentInfo& a : shown_) ids_.insert(a.id);
    printer_.Picked(shown_);
    for (auto& [h, a] : held_) Deliver(h, std::move(a));
    held_.clear();
  }

  size_t Picked() const { return shown_.size() + late_; }
  size_t Errors() const { return errors_; }

 private:
  // A hub that picked after the layout: its agents not shown yet are added at the end.
  void Extend(size_t h) {
    for (size_t i = 0; i < hubs_[h].agents.size(); i++) {
      const AgentInfo& a = hubs_[h].agents[i];
      if (!a.id.empty() && !ids_.insert(a.id).second) continue;
      index_[{h, i}] = static_cast<int64_t>(shown_.size() + late_++);
    }
  }
  void Deliver(size_t h, Answer a) {
    auto it = index_.find({h, static_cast<size_t>(std::max<int64_t>(0, a.index))});
    if (it == index_.end()) return;  // an agent another hub answers for
    a.index = it->second;
    printer_.Add(std::move(a));
  }

  AnswerPrinter& printer_;
  Output& io_;
  std::map<std::string, size_t> picked_;  // hub id -> index into hubs_
  std::vector<fleet::HubAgents> hubs_;
  std::optional<Clock::time_point> firstPicked_;
  bool laidOut_ = false;
  std::vector<std::pair<size_t, Answer>> held_;
  std::map<std::pair<size_t, size_t>, int64_t> index_;
  std::vector<AgentInfo> shown_;
  std::set<std::string> ids_;
  size_t late_ = 0;
  size_t errors_ = 0;
};

int RunCall(const Options& o, Output& io, Link& link, Gather& g) {
  const CommandDef* def = FindCommand(o.command);
  if (def == nullptr) return Fail(o, io, "this command sends no request to agents", kExitOK);
  auto call = CallRequestOf(*def, o);
  if (!call.ok()) return Fail(o, io, call.err.message(), kExitOK);
  CallRequest& c = call.value;
  c.nonce = g.nonce();
  const milliseconds wait = milliseconds(c.timeoutMs) + kCallGrace;
  const auto deadline = Clock::now() + wait;
  json::Writer w;
  WriteJSON(w, c);
  AnswerPrinter printer(o, *def, io);
  CallMerge merge(printer, io);
  auto req = link.client().Request(
      fleet::kCallSubject, w.str(), {wait, 0, {}},
      [&](const nats::Message& m) {
        std::vector<fleet::Reply> replies;
        g.Message(m, &replies);
        for (fleet::Reply& r : replies) merge.Reply(std::move(r), g);
        merge.MaybeLayOut(g, false);
      },
      [](const Error&) {}, Clock::now());
  if (!req.ok()) return Fail(o, io, req.err.message(), kExitOK);
  const bool whole = link.RunUntil(deadline, [&] {
    merge.MaybeLayOut(g, false);
    g.Expire();
    return g.AllFinished();
  });
  link.client().CancelRequest(req.value);
  merge.MaybeLayOut(g, true);
  if (merge.Picked() == 0 && whole && g.Known() > 0 && g.AllFinished() && merge.Errors() == 0) {
    return Fail(o, io, "no hub of the fleet holds the agents asked for", kExitOK);
  }
  const size_t missing = g.TellMissing(wait);
  int status = printer.Finish(std::nullopt, whole ? Error() : Error("interrupted"));
  if (g.Known() == 0) {
    FailRemote(io, "no hub answered through NATS");
    return kExitAgentFailed;
  }
  if (missing > 0) return kExitAgentFailed;
  if (merge.Errors() > 0 && status == kExitOK) status = FailureStatus(o);
  return status;
}

}  // namespace

int RunFleet(const Options& o, Output& io, Interrupt& interrupt) {
  auto opts = LinkOptions(o);
  if (!opts.ok()) return Fail(o, io, opts.err.message(), kExitOK);
  const std::string servers = opts.value.servers[0].HostPort();
  const size_t serverCount = opts.value.servers.size();
  Error lastErr;
  size_t failures = 0;  // dials that failed: once each server has failed, the console reports
  Link link(std::move(opts.value), interrupt);
  link.client().SetStateHandler([&](nats::State s, const Error& why) {
    if (s == nats::State::kReconnectWait) {
      lastErr = why;
      failures++;
    }
  });
  if (Error e = link.client().Start(Clock::now())) return Fail(o, io, e.message(), kExitOK);
  // The nonce: random, like an inbox name, with the prefix cut off.
  Gather g(io, nats::Client::NewInbox("n").substr(2));
  link.client().Subscribe(fleet::kAnnounceSubject, "",
                          [&](const nats::Message& m) { g.Announced(m); });
  const auto connectBy = Clock::now() + kConnectWait;
  if (!link.RunUntil(connectBy, [&] {
        return link.client().state() == nats::State::kConnected || failures >= serverCount;
      })) {
    return Fail(o, io, "interrupted", kExitOK);
  }
  if (link.client().state() != nats::State::kConnected) {
    return Fail(o, io,
                "cannot reach NATS at " + servers +
                    (lastErr.ok() ? std::string(": no link within 5s") : ": " + lastErr.message()),
                kExitOK);
  }
  int status;
  if (o.command == Command::kAgents) {
    const milliseconds wait =
        o.timeoutGiven ? std::chrono::duration_cast<milliseconds>(o.timeout) : kAgentsWait;
    status = RunAgents(o, io, link, g, Clock::now() + wait, wait);
  } else {
    status = RunCall(o, io, link, g);
  }
  link.client().Close();
  return status;
}

}  // namespace hostagent::hostctl
