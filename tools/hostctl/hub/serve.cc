#include "tools/hostctl/hub/serve.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/json/encodable.h"
#include "pkg/protocol/decode_results.h"
#include "tools/hostctl/console.h"
#include "tools/hostctl/hub/control_protocol.h"
#include "tools/hostctl/hub/registry.h"
#include "tools/hostctl/link/agent_link.h"
#include "tools/hostctl/link/session.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A write to an agent that takes longer than this means it reads nothing: the agent is dropped.
constexpr auto kAgentSendTimeout = 2s;
// A control client has this long to send its request, and each write to it may take this long.
constexpr auto kControlReadTimeout = 5s;
constexpr auto kControlWriteTimeout = 10s;
// The longest wait for answers one call may ask for.
constexpr int64_t kMaxCallTimeoutMs = 3600 * 1000;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetTimeout(int fd, int option, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The answers of one call, taken by the caller as they come.
class Gather {
 public:
  explicit Gather(size_t n) : answers_(n), done_(n, false) {}

  // The first answer for `i` counts; later ones are dropped.
  void Deliver(size_t i, Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_[i]) return;
    a.index = static_cast<int64_t>(i);
    answers_[i] = std::move(a);
    done_[i] = true;
    ready_.push_back(i);
    cv_.notify_all();
  }
  // The answers that came since the last call, waiting for one until `deadline`.
  std::vector<Answer> Take(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !ready_.empty(); });
    std::vector<Answer> out;
    for (size_t i : ready_) out.push_back(answers_[i]);
    ready_.clear();
    return out;
  }
  bool Done(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return done_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::vector<bool> done_;
  std::vector<size_t> ready_;
};

Answer Failure(std::string text) {
  Answer a;
  a.failure = std::move(text);
  return a;
}

// One held agent: its Session, what it told about itself, and the requests awaiting its answer.
// Control threads send on the Session; the agent's own thread is the only one taking from it.
class AgentConn {
 public:
  // Takes the accepted socket; Open makes the session over it.
  AgentConn(uint64_t id, const Accepted& acc) : address(acc.peer), fd_(acc.fd) {
    info.serial = id;
    info.state = std::string(kStateUp);
    info.address = acc.peer;
    info.connectedAt = NowSeconds();
    SetTimeout(fd_, SO_SNDTIMEO, kAgentSendTimeout);
  }
  ~AgentConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Runs the TLS server handshake when `tls` is set (a stop ends it at once), then starts the
  // session. Called once, from the agent's own thread, before the agent is listed; the session
  // is not touched by any other thread before that.
  Error Open(const tls::ServerContext* tls) {
    int fd = std::exchange(fd_, -1);
    auto transport = OpenAgentTransport(fd, tls, tls::kHandshakeTimeout, interrupt.fd());
    if (!transport.ok()) return transport.err;
    session = std::make_unique<Session>(std::move(transport.value), interrupt);
    return Error();
  }

  const std::string address;
  Interrupt interrupt;  // ends the agent's loop; declared before the session that uses it
  std::unique_ptr<Session> session;

  AgentInfo Info() {
    std::lock_guard<std::mutex> lock(mu_);
    return info;
  }
  void SetIdentity(std::string name, int64_t cpus) {
    std::lock_guard<std::mutex> lock(mu_);
    info.id = AddressHost(info.address);
    info.name = std::move(name);
    info.cpus = cpus;
  }
  void Heartbeat() {
    std::lock_guard<std::mutex> lock(mu_);
    info.lastHeartbeat = NowSeconds();
  }

  // Books a request for `gather`'s answer `index`: its id, or nullopt with the reason in `why`.
  std::optional<int64_t> Begin(const std::shared_ptr<Gather>& gather, size_t index, bool scan,
                               std::string* why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) {
      *why = "the agent's connection ended";
      return std::nullopt;
    }
    if (pending_.size() >= kMaxPendingPerAgent) {
      *why = "too many requests await this agent's answer";
      return std::nullopt;
    }
    const int64_t id = nextID_++;
    pending_[id] = Pending{gather, index, Clock::now(), scan};
    if (scan && scans_++ == 0) session->SetScanReplyLimits(true);
    return id;
  }
  void Cancel(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end()) forget(it);
  }
  // Hands a response to the call that awaits it; one nobody awaits any more is dropped.
  void Resolve(rpc::RPCResponse resp) {
    if (resp.id.kind != rpc::RequestID::Kind::kNumber) return;
    const int64_t id = resp.id.isUnsigned ? static_cast<int64_t>(resp.id.unum) : resp.id.num;
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      p = it->second;
      forget(it);
    }
    Answer a;
    a.rttMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.sent).count();
    if (resp.error) {
      a.error = std::move(resp.error);
    } else if (resp.result) {
      a.result = std::move(resp.result);
    } else {
      a.failure = "the agent's response holds no result";
    }
    p.gather->Deliver(p.index, std::move(a));
  }
  // Ends every awaited request with `why`; later requests are refused.
  void FailAll(const std::string& why) {
    std::map<int64_t, Pending> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      pending.swap(pending_);
    }
    for (auto& [id, p] : pending) p.gather->Deliver(p.index, Failure(why));
  }

 private:
  int fd_;  // the accepted socket until Open takes it; -1 after
  struct Pending {
    std::shared_ptr<Gather> gather;
    size_t index = 0;
    Clock::time_point sent;
    bool scan = false;
  };
  void forget(std::map<int64_t, Pending>::iterator it) {
    if (it->second.scan && --scans_ == 0) session->SetScanReplyLimits(false);
    pending_.erase(it);
  }

  std::mutex mu_;
  AgentInfo info;                       // guarded by mu_
  std::map<int64_t, Pending> pending_;  // guarded by mu_
  int64_t nextID_ = 2;                  // guarded by mu_; 1 went to the host-name request
  int scans_ = 0;                       // guarded by mu_
  bool ended_ = false;                  // guarded by mu_
};

// The events queued for one watch client. A client that falls behind by kWatchBacklog events
// loses the newer ones (counted) rather than holding up any agent.
struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WatchEvent> events;
  size_t dropped = 0;
  bool stop = false;
};

// One control client, served on a thread of its own.
struct ControlConn {
  explicit ControlConn(int fd) : fd(fd), stream(std::make_unique<rpc::MessageStream>(fd)) {}
  const int fd;  // owned by the stream
  std::unique_ptr<rpc::MessageStream> stream;
  std::thread thread;
  std::atomic<bool> done{false};
};

struct AgentThread {
  std::shared_ptr<AgentConn> conn;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

Error Reply(rpc::MessageStream& s, const rpc::RequestID& id, json::Encodable result) {
  rpc::OutgoingMessage m;
  m.kind = rpc::OutgoingMessage::Kind::kResponse;
  m.id = id;
  m.result = std::move(result);
  return s.WriteMessage(m);
}

Error ReplyError(rpc::MessageStream& s, const rpc::RequestID& id, int64_t code,
                 std::string message) {
  rpc::OutgoingMessage m;
  m.kind = rpc::OutgoingMessage::Kind::kResponse;
  m.id = id;
  m.error = rpc::RPCError{code, std::move(message), std::nullopt};
  return s.WriteMessage(m);
}

Error Notify(rpc::MessageStream& s, const std::string& method, json::Encodable params) {
  rpc::OutgoingMessage m;
  m.kind = rpc::OutgoingMessage::Kind::kNotification;
  m.method = method;
  m.params = std::move(params);
  return s.WriteMessage(m);
}

class Server {
 public:
  Server(const Options& o, Listener& listener, ControlSocket& control, std::ostream& log,
         Interrupt& interrupt, const tls::ServerContext* tls)
      : o_(o),
        listener_(listener),
        control_(control),
        log_(log),
        interrupt_(interrupt),
        tls_(tls) {}

  int Run() {
    logLine("serving agents on " + listener_.Describe() + (tls_ ? " (TLS)" : "") +
            "; control socket " + control_.path());
    std::thread controlThread([this] { acceptControl(); });
    int rc = acceptAgents();
    controlThread.join();
    control_.Close();

    for (AgentThread& t : agentThreads_) t.conn->interrupt.Raise();
    for (AgentThread& t : agentThreads_) t.thread.join();
    agentThreads_.clear();
    {
      std::lock_guard<std::mutex> lock(watchersMu_);
      for (auto& w : watchers_) {
        std::lock_guard<std::mutex> wl(w->mu);
        w->stop = true;
        w->cv.notify_all();
      }
    }
    for (auto& c : controlConns_) c->stream->Close();
    for (auto& c : controlConns_) c->thread.join();
    controlConns_.clear();
    logLine("stopped");
    return rc;
  }

 private:
  void logLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMu_);
    log_ << FormatLocalSeconds(NowSeconds()) << " " << Sanitize(text) << '\n';
    log_.flush();
  }

  // --- agents -------------------------------------------------------------------------------

  int acceptAgents() {
    uint64_t nextID = 1;
    auto reap = [this] {
      for (auto it = agentThreads_.begin(); it != agentThreads_.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = agentThreads_.erase(it);
        } else {
          ++it;
        }
      }
      return Error();
    };
    for (;;) {
      auto acc = listener_.Accept(std::nullopt, interrupt_, reap);
      if (!acc.ok()) {
        if (acc.err.Is(ErrorKind::kCanceled)) return kExitOK;
        // Out of descriptors, for one: the agents already held still count, so keep serving.
        logLine("cannot accept an agent: " + acc.err.message());
        std::this_thread::sleep_for(100ms);
        continue;
      }
      auto conn = std::make_shared<AgentConn>(nextID++, acc.value);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([this, conn, done] {
        runAgent(conn);
        done->store(true);
      });
      agentThreads_.push_back(AgentThread{conn, std::move(t), done});
    }
  }

  void runAgent(const std::shared_ptr<AgentConn>& a) {
    if (Error err = a->Open(tls_)) {
      if (!err.Is(ErrorKind::kCanceled)) {
        logLine("agent " + a->address + ": " + err.message() + "; not held");
      }
      return;
    }
    Session& s = *a->session;
    auto r = s.Call("system.os_info", std::nullopt, o_.timeout);
    std::string why;
    if (!r.ok()) {
      why = r.err.message();
    } else if (r.value.error) {
      why = "error " + std::to_string(r.value.error->code) + ": " + r.value.error->message;
    } else if (!r.value.result) {
      why = "no result";
    }
    std::string name;
    int64_t cpus = -1;
    if (why.empty()) {
      auto members = protocol::DecodeObjectMembers(*r.value.result);
      if (!members.ok()) {
        why = members.err.message();
      } else {
        for (const auto& [key, value] : members.value) {
          if (key == "hostname") name = value;
          if (key == "cpus") std::from_chars(value.data(), value.data() + value.size(), cpus);
        }
      }
    }
    if (!why.empty()) {
      if (!interrupt_.Raised()) {
        logLine("agent from " + a->address + " dropped: no answer to \"system.os_info\": " + why);
      }
      a->FailAll("the agent was dropped");
      return;
    }
    if (name.empty()) name = a->address;
    a->SetIdentity(name, cpus);
    size_t held;
    {
      std::lock_guard<std::mutex> lock(agentsMu_);
      agents_[a->Info().serial] = a;
      held = agents_.size();
    }
    logLine("agent " + name + " connected from " + a->address + " (" + std::to_string(held) +
            " held)");
    publish(WatchEvent{NowSeconds(), "connected", a->Info().id, name, a->address, {}, {}, {}});

    std::string reason;
    for (bool open = true; open;) {
      Event ev = s.Next(std::nullopt);
      switch (ev.kind) {
        case Event::Kind::kInterrupted:
        case Event::Kind::kTimeout:
          reason = "the serve is stopping";
          open = false;
          continue;
        case Event::Kind::kClosed:
          reason = ev.err.message();
          open = false;
          continue;
        case Event::Kind::kMessage:
          break;
      }
      if (auto* req = std::get_if<rpc::RPCRequest>(&ev.message)) {
        if (!req->notification) {
          s.RefuseRequest(*req);
          continue;
        }
        if (req->method == "system.heartbeat") a->Heartbeat();
        publish(WatchEvent{NowSeconds(),
                           "notification",
                           a->Info().id,
                           name,
                           a->address,
                           req->method,
                           req->params,
                           {}});
        continue;
      }
      a->Resolve(std::move(std::get<rpc::RPCResponse>(ev.message)));
    }
    {
      std::lock_guard<std::mutex> lock(agentsMu_);
      agents_.erase(a->Info().serial);
      held = agents_.size();
    }
    a->FailAll("the agent's connection ended before it answered: " + reason);
    logLine("agent " + name + " (" + a->address + ") disconnected: " + reason + " (" +
            std::to_string(held) + " held)");
    publish(
        WatchEvent{NowSeconds(), "disconnected", a->Info().id, name, a->address, {}, {}, reason});
  }

  // The held agents in the order they connected.
  std::vector<std::shared_ptr<AgentConn>> held() {
    std::lock_guard<std::mutex> lock(agentsMu_);
    std::vector<std::shared_ptr<AgentConn>> out;
    out.reserve(agents_.size());
    for (auto& [id, a] : agents_) out.push_back(a);
    return out;
  }

  void publish(const WatchEvent& e) {
    std::lock_guard<std::mutex> lock(watchersMu_);
    for (auto& w : watchers_) {
      std::lock_guard<std::mutex> wl(w->mu);
      if (w->events.size() >= kWatchBacklog) {
        w->dropped++;
        continue;
      }
      w->events.push_back(e);
      w->cv.notify_all();
    }
  }

  // --- control clients ------------------------------------------------------------------------

  void acceptControl() {
    pollfd pfds[2] = {{control_.fd(), POLLIN, 0}, {interrupt_.fd(), POLLIN, 0}};
    const nfds_t n = interrupt_.fd() >= 0 ? 2 : 1;
    while (!interrupt_.Raised()) {
      for (auto it = controlConns_.begin(); it != controlConns_.end();) {
        if ((*it)->done.load()) {
          (*it)->thread.join();
          it = controlConns_.erase(it);
        } else {
          ++it;
        }
      }
      if (poll(pfds, n, 200) <= 0 || (pfds[0].revents & POLLIN) == 0) continue;
      int fd = accept4(control_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (controlConns_.size() >= kMaxControlClients) {
        logLine("control client refused: " + std::to_string(kMaxControlClients) +
                " are served already");
        close(fd);
        continue;
      }
      auto c = std::make_shared<ControlConn>(fd);
      c->thread = std::thread([this, c] {
        serveControl(*c);
        c->done.store(true);
      });
      controlConns_.push_back(c);
    }
  }

  void serveControl(ControlConn& c) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      logLine("control client dropped: it runs as another user");
      return;
    }
    SetTimeout(c.fd, SO_RCVTIMEO, kControlReadTimeout);
    SetTimeout(c.fd, SO_SNDTIMEO, kControlWriteTimeout);
    rpc::MessageStream& s = *c.stream;
    s.SetReadLimits(kControlRequestLimits);
    auto m = s.ReadMessage();
    if (!m.ok()) {
      logLine("control client dropped: " + m.err.message());
      return;
    }
    auto* req = std::get_if<rpc::RPCRequest>(&m.value);
    if (req == nullptr || req->notification) {
      logLine("control client dropped: it sent no request");
      return;
    }
    if (req->method == "agents") {
      AgentList list;
      for (auto& a : held()) list.agents.push_back(a->Info());
      Reply(s, req->id, json::Encodable::Of(std::move(list)));
    } else if (req->method == "call") {
      serveCall(s, *req);
    } else if (req->method == "watch") {
      serveWatch(c, *req);
    } else {
      ReplyError(s, req->id, rpc::kMethodNotFound, "method not found: " + req->method);
      logLine("control client dropped: unknown method " + req->method);
    }
  }

  void serveCall(rpc::MessageStream& s, const rpc::RPCRequest& req) {
    auto call = DecodeCallRequest(req.params.value_or("null"));
    if (!call.ok()) {
      ReplyError(s, req.id, rpc::kInvalidParams, call.err.message());
      return;
    }
    const CallRequest& c = call.value;
    std::vector<std::shared_ptr<AgentConn>> conns = held();
    std::vector<AgentInfo> infos;
    for (auto& a : conns) infos.push_back(a->Info());
    auto picked = SelectAgents(infos, Selection{c.agents, c.allNamed, c.all});
    if (!picked.ok()) {
      ReplyError(s, req.id, kUnknownAgent, picked.err.message());
      return;
    }
    const size_t n = picked.value.size();
    const auto timeout = std::chrono::milliseconds(std::min(c.timeoutMs, kMaxCallTimeoutMs));
    const auto deadline = Clock::now() + timeout;
    auto gather = std::make_shared<Gather>(n);
    std::vector<std::shared_ptr<AgentConn>> targets(n);
    std::vector<std::optional<int64_t>> ids(n);
    for (size_t i = 0; i < n; i++) {
      for (auto& a : conns) {
        if (a->Info().serial == picked.value[i].serial) targets[i] = a;
      }
    }
    auto label = [&](Answer a, size_t i) {
      a.agent = picked.value[i].name;
      a.address = picked.value[i].address;
      return a;
    };
    const bool scan = c.method == "process.scan";
    // Every request leaves before any answer is awaited, so each agent's time runs at once.
    for (size_t i = 0; i < n; i++) {
      std::string why;
      ids[i] = targets[i]->Begin(gather, i, scan, &why);
      if (!ids[i]) {
        gather->Deliver(i, Failure(why));
        continue;
      }
      rpc::OutgoingMessage m;
      m.kind = rpc::OutgoingMessage::Kind::kRequest;
      m.id = rpc::RequestID::Number(*ids[i]);
      m.method = c.method;
      if (c.params) m.params = json::Encodable::Of(json::RawJSON{*c.params});
      if (Error e = targets[i]->session->Send(m)) {
        targets[i]->Cancel(*ids[i]);
        gather->Deliver(i, Failure("cannot send \"" + c.method + "\": " + e.message()));
        // Its stream is unusable now; the agent thread ends it and it may dial again.
        targets[i]->interrupt.Raise();
      }
    }
    size_t written = 0;
    bool clientGone = false;
    auto writeAll = [&](std::vector<Answer> answers) {
      for (Answer& a : answers) {
        const size_t i = static_cast<size_t>(a.index);
        written++;
        if (!clientGone && Notify(s, "answer", json::Encodable::Of(label(std::move(a), i)))) {
          clientGone = true;
        }
      }
    };
    while (written < n && !clientGone) {
      auto got = gather->Take(deadline);
      if (got.empty() && Clock::now() >= deadline) break;
      writeAll(std::move(got));
    }
    // The agents that did not answer in time: their requests are forgotten, so a late answer
    // is dropped and the agent's book of awaited requests stays small.
    for (size_t i = 0; i < n; i++) {
      if (ids[i]) targets[i]->Cancel(*ids[i]);
    }
    writeAll(gather->Take(Clock::now()));
    for (size_t i = 0; i < n && !clientGone; i++) {
      if (gather->Done(i)) continue;
      gather->Deliver(i, Failure("no answer to \"" + c.method + "\" within " +
                                 timeutil::FormatDuration(timeout)));
    }
    writeAll(gather->Take(Clock::now()));
    if (clientGone) return;
    json::Writer w;
    w.BeginObject();
    w.Key("agents");
    w.Uint(n);
    w.EndObject();
    Reply(s, req.id, json::Encodable::Of(json::RawJSON{w.Take()}));
  }

  void serveWatch(ControlConn& c, const rpc::RPCRequest& req) {
    auto w = std::make_shared<Watcher>();
    {
      std::lock_guard<std::mutex> lock(watchersMu_);
      watchers_.push_back(w);
    }
    rpc::MessageStream& s = *c.stream;
    if (!Reply(s, req.id, json::Encodable::Of(std::string("watching")))) {
      for (;;) {
        std::deque<WatchEvent> events;
        {
          std::unique_lock<std::mutex> lock(w->mu);
          w->cv.wait_for(lock, 500ms, [&] { return w->stop || !w->events.empty(); });
          if (w->stop) break;
          events.swap(w->events);
        }
        if (events.empty()) {
          // Nothing to tell: notice a client that has gone (end of stream or an error).
          char b;
          ssize_t got = recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
          continue;
        }
        bool failed = false;
        for (const WatchEvent& e : events) {
          if (Notify(s, "event", json::Encodable::Of(e))) {
            failed = true;
            break;
          }
        }
        if (failed) break;
      }
    }
    std::lock_guard<std::mutex> lock(watchersMu_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), w), watchers_.end());
  }

  const Options& o_;
  Listener& listener_;
  ControlSocket& control_;
  std::ostream& log_;
  Interrupt& interrupt_;
  const tls::ServerContext* const tls_;  // null: plain agent links
  std::mutex logMu_;

  std::mutex agentsMu_;
  std::map<uint64_t, std::shared_ptr<AgentConn>> agents_;  // guarded by agentsMu_: the held ones
  std::list<AgentThread> agentThreads_;                    // the accepting thread's only

  std::mutex watchersMu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;  // guarded by watchersMu_

  std::list<std::shared_ptr<ControlConn>> controlConns_;  // the control thread's; then Run's
};

// Each agent costs a socket and the pipe of its session's interrupt; allow as many as the
// hard limit lets this process have.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int RunServe(const Options& o, Listener& listener, ControlSocket& control, std::ostream& log,
             Interrupt& interrupt, const tls::ServerContext* tls) {
  RaiseDescriptorLimit();
  Server server(o, listener, control, log, interrupt, tls);
  return server.Run();
}

}  // namespace hostagent::hostctl
