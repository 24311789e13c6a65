// The web console's connections: accepted into the same loop as the agents, never blocking it.
// Each reads its request heads as they come (whole within --http-head-timeout), is answered
// through a bounded queue, and is closed when idle, too slow to read or over a bound.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/timeutil/duration.h"
#include "tools/hostctl/http/response.h"
#include "tools/hostctl/hub/web_server.h"

namespace hostagent::hostctl {
namespace {

// Reads per wake-up of one connection before the others get their turn.
constexpr int kReadsPerWake = 4;
// Bytes of requests that wait their turn behind an answer in progress.
constexpr size_t kMaxWaitingInput = 2 * http::kMaxHeadBytes;
// Bytes of requests sent ahead while answers are served (a client that sends and never reads
// stops being served once kPipelineOutput waits for it; its input may not grow without end).
constexpr size_t kMaxPipelined = 1024 * 1024;
// Queued output above which no further waiting request is served until it drains.
constexpr size_t kPipelineOutput = 1024 * 1024;
// A write that makes no progress for this long means the client reads nothing.
constexpr auto kSendStall = std::chrono::seconds(10);

}  // namespace

// The byte budget starts full, at one second's allowance, and is dated from construction: webGate
// tops it up by elapsed time and webSpent draws it down.
WebServer::WebServer(EventLoop& loop, WebHost& host, const HubLimits& limits, const WebOptions& web)
    : web_(web),
      loop_(loop),
      host_(host),
      limits_(limits),
      webRate_(static_cast<double>(limits.webRate), 2.0 * static_cast<double>(limits.webRate)),
      webHosts_(web.allowHosts),
      webBudget_(static_cast<double>(limits.webBytesPerSecond)),
      webBudgetAt_(Clock::now()) {}

// Does nothing when no web listener is configured, so the other methods then find no connections
// to work on. Each listening socket is watched under its index, which is the value Accept needs to
// find the descriptor again.
void WebServer::Start() {
  if (web_.listener == nullptr) return;
  for (size_t i = 0; i < web_.listener->fds().size(); i++) {
    loop_.watch(web_.listener->fds()[i], EventLoop::Kind::kWebListener, i, EPOLLIN);
  }
  const bool certs = web_.tls != nullptr && web_.tls->requiresClientCertificate();
  loop_.logLine("web console on " + std::string(web_.tls ? "https://" : "http://") +
                web_.listener->Describe() + (web_.token.empty() ? "" : " (bearer token asked)") +
                (certs ? " (client certificate asked)" : "") +
                (web_.token.empty() && !certs ? " (this user and root only)" : ""));
}

// Looked up by serial rather than by pointer: an event may name a connection that an earlier event
// already closed, and it is then ignored.
void WebServer::Events(uint64_t serial, uint32_t events) {
  auto it = webs_.find(serial);
  if (it != webs_.end()) webEvents(*it->second, events);
}

void WebServer::Sweep(Clock::time_point t) {
  sweepWeb(t);
  webTick(t);
}

// Hands one agent's answer to the client that asked for it. When that client has gone, nobody is
// left to read the rest, so the whole call is dropped.
void WebServer::Deliver(uint64_t call, FanOut& f, const Answer& a) {
  auto w = webs_.find(f.client);
  if (w == webs_.end()) {
    host_.dropCall(call);
    return;
  }
  // Read before webAnswer runs: writing the answer may close the connection, closeWeb then drops
  // its calls, and `f` would no longer be valid.
  const bool done = f.remaining == 0;
  webAnswer(*w->second, f, a);
  // The answer may have ended the connection, and the call with it.
  if (!done) return;
  if (FanOut* still = host_.findCall(call)) endWebCall(*still);
}

// TLS is closed and released before its descriptor, as in closeWeb: its last message still needs
// the open socket.
void WebServer::CloseAll() {
  for (auto& [serial, w] : webs_) {
    if (w->tls) w->tls->Close();
    w->tls.reset();
    close(w->fd);
  }
  webs_.clear();
}

void WebServer::Accept(uint64_t index) {
  if (web_.listener == nullptr || index >= web_.listener->fds().size()) return;
  const Door door =
      loop_.doorOf(web_.listener->fds()[index], EventLoop::Kind::kWebListener, index, true);
  const EventLoop::DoorLines lines{
      "web-emfile", [] { return std::string("web connection refused: out of file descriptors"); },
      "web-accept", "cannot accept a web connection: "};
  loop_.acceptAll(door, lines, [this](Taken& c) { admitWeb(c); });
}

// Takes over the accepted descriptor: every refusal below must close it, and once webPeer has
// succeeded must also give back the client's place. After the emplace, closeWeb does both.
void WebServer::admitWeb(Taken& taken) {
  const int fd = taken.fd;
  const std::string address = PeerAddress(reinterpret_cast<sockaddr*>(&taken.peer), taken.peerLen);
  if (webs_.size() >= limits_.maxWebConnections) {
    close(fd);
    loop_.logLimited("web-max-conns", "web connection from " + address +
                                          " refused: " + std::to_string(limits_.maxWebConnections) +
                                          " are open (--http-max-conns)");
    return;
  }
  auto c = std::make_unique<WebConn>();
  c->serial = loop_.newSerial();
  c->fd = fd;
  c->address = address;
  c->host = AddressHost(address);
  c->lastActive = Clock::now();
  // A false return leaves nothing counted for this client, so only the descriptor needs closing
  // here.
  if (!webPeer(*c, fd, taken.peer)) {
    close(fd);
    return;
  }
  // From here the connection is counted in its client's; closeWeb gives the place back.
  const auto unclaim = [this](const WebConn& w) {
    // A trusted peer was never counted by webPeer. For others the entry goes when its count
    // reaches zero, so the map holds only clients with open connections.
    if (w.trusted) return;
    auto it = webClients_.find(w.group);
    if (it != webClients_.end() && --it->second == 0) webClients_.erase(it);
  };
  if (web_.tls != nullptr) {
    auto t = tls::AsyncServerConn::Start(fd, *web_.tls);
    if (!t.ok()) {
      unclaim(*c);
      close(fd);
      loop_.logLimited("web-tls-start",
                       "web connection from " + address + " refused: " + t.err.message());
      return;
    }
    c->tls = std::move(t.value);
    c->handshaking = true;
    // The handshake is bound as a request head is.
    c->headPending = true;
    // Timed from the accept, so that sweepWeb also ends a client that connects and never completes
    // its handshake.
    c->headStart = c->lastActive;
  }
  if (!loop_.watch(fd, EventLoop::Kind::kWeb, c->serial, EPOLLIN | EPOLLRDHUP)) {
    loop_.logLimited("epoll", "web connection from " + address + " refused: " + ErrnoText(errno));
    unclaim(*c);
    c->tls.reset();
    close(fd);
    return;
  }
  // The pointer is moved into the map on the next line, so a reference is kept for the handshake
  // call.
  WebConn& ref = *c;
  webs_.emplace(c->serial, std::move(c));
  // Tried at once rather than on the first event, since the client's first message may already be
  // here. The call may close the connection, so `ref` is not used after it.
  if (ref.handshaking) webHandshake(ref);
}

void WebServer::webEvents(WebConn& c, uint32_t events) {
  const uint64_t serial = c.serial;
  if (c.handshaking) {
    webHandshake(c);
    return;
  }
  // Saved before webFlush, which clears the flag. A TLS read that had to wait for the socket to
  // become writable must be retried on this event even when no input is reported.
  const bool readWaitsForWrite = c.tlsWantsWrite;
  if ((events & EPOLLOUT) != 0 || readWaitsForWrite) {
    webFlush(c);
    // The flush may have closed the connection and freed `c`. Only the serial copied at the top
    // can tell, and the same check follows other calls that may write.
    if (webs_.count(serial) == 0) return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 || readWaitsForWrite) {
    webRead(c);
  }
}

// Moves the handshake on by one step per event until it fails, needs the socket again or is done.
// Output events are asked for only while the step waits to write.
void WebServer::webHandshake(WebConn& c) {
  tls::AsyncServerConn::Step step = c.tls->Handshake();
  if (step.err) {
    closeWeb(c.serial, step.err.message());
    return;
  }
  if (step.want != tls::Want::kNothing) {
    loop_.setOutput(c.fd, EventLoop::Kind::kWeb, c.serial, &c.pollingOut,
                    step.want == tls::Want::kWrite);
    return;
  }
  c.handshaking = false;
  // Ends the handshake's time limit. webNext starts a new one when the first bytes of a request
  // head arrive; until then the idle limit applies.
  c.headPending = false;
  c.lastActive = Clock::now();
  loop_.setOutput(c.fd, EventLoop::Kind::kWeb, c.serial, &c.pollingOut, false);
  // Request bytes may have been decrypted along with the end of the handshake. They have left the
  // socket, so no event would announce them.
  if (c.tls->HasBuffered()) webRead(c);
}

void WebServer::webRead(WebConn& c) {
  const uint64_t serial = c.serial;
  for (int round = 0;; round++) {
    // Rounds 0 to 3 read freely and round 4 stops, unless TLS still holds decrypted bytes: those
    // must be taken now, because the kernel cannot signal them.
    if (round >= kReadsPerWake && !(c.tls && c.tls->HasBuffered())) break;
    size_t got = 0;
    if (c.tls) {
      tls::Want want = tls::Want::kNothing;
      auto r = c.tls->Read(buf_, sizeof buf_, &want);
      if (!r.ok()) {
        closeWeb(serial, "");
        return;
      }
      // No bytes and no error means TLS needs the socket first. If it must write, output events
      // are turned on and webEvents comes back to this read through the flag.
      if (r.value == 0) {
        c.tlsWantsWrite = want == tls::Want::kWrite;
        if (c.tlsWantsWrite)
          loop_.setOutput(c.fd, EventLoop::Kind::kWeb, serial, &c.pollingOut, true);
        break;
      }
      got = r.value;
    } else {
      ssize_t n = recv(c.fd, buf_, sizeof buf_, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        closeWeb(serial, "");
        return;
      }
      if (n == 0) {
        closeWeb(serial, "");
        return;
      }
      got = static_cast<size_t>(n);
    }
    c.in.Feed(std::string_view(buf_, got));
    // While a request is being answered, nothing takes input out of the reader, so the smaller
    // bound holds. Between answers the larger one leaves room for requests sent ahead.
    const size_t bound = c.phase == WebConn::Phase::kRequest ? kMaxPipelined : kMaxWaitingInput;
    if (c.in.Buffered() > bound) {
      closeWeb(serial, "more than " + std::to_string(bound) +
                           " bytes of requests sent ahead of their answers");
      return;
    }
    // A plain read that did not fill the buffer has most likely emptied the socket, so another
    // recv would be wasted. TLS hands out data by record, so a short read there proves nothing.
    if (!c.tls && got < sizeof buf_) break;
  }
  webNext(c);
}

// Serves buffered requests in order until one starts a stream, the output queue reaches its bound,
// or no whole request is left. webFlush and webAnswered call it again when there is room or an
// answer ends.
void WebServer::webNext(WebConn& c) {
  const uint64_t serial = c.serial;
  // Answers written from here may drain the queue, and a drained queue serves the next request:
  // that is this loop's job, not a call deeper on the stack for each request sent ahead.
  if (c.serving) return;
  c.serving = true;
  while (c.phase == WebConn::Phase::kRequest && c.out.size() < kPipelineOutput) {
    http::RequestReader::Outcome next = c.in.Next();
    if (next.state == http::RequestReader::State::kNeedMore) {
      // The clock starts with the first bytes of a head and is not restarted by later ones, so a
      // client sending one byte at a time still runs out of time.
      if (c.in.InHead() && !c.headPending) {
        c.headPending = true;
        c.headStart = Clock::now();
      }
      break;
    }
    c.headPending = false;
    if (next.state == http::RequestReader::State::kError) {
      loop_.logLimited("web-bad " + c.host, "web client " + c.address + ": " + next.error);
      // Answered without keepalive: after a malformed head the start of the next request cannot be
      // told. The phase becomes closing, and the connection ends once the error is written.
      webError(c, next.status, next.error, false, false);
      if (webs_.count(serial) == 0) return;
      break;
    }
    webRequest(c, std::move(next.request));
    if (webs_.count(serial) == 0) return;
  }
  c.serving = false;
}

// Every byte for a client goes through here. The call may close the connection, either for
// exceeding its queue bound or from the flush, so callers must look the serial up again before
// using `c`.
void WebServer::sendToWeb(WebConn& c, std::string_view bytes) {
  if (!c.out.AddWithin(bytes, limits_.maxWebOutput, Clock::now())) {
    closeWeb(c.serial, "it reads too slowly: more than " + std::to_string(limits_.maxWebOutput) +
                           " bytes wait for it");
    return;
  }
  // Charged when queued, not when the client takes it, so a slow reader's answers already count
  // against the budget that webGate checks.
  webSpent(bytes.size());
  if (!c.handshaking) webFlush(c);
}

void WebServer::webRespond(
    WebConn& c, int status, std::string_view type, std::string_view body, bool keepAlive,
    bool headOnly, std::initializer_list<std::pair<std::string_view, std::string_view>> extra) {
  const uint64_t serial = c.serial;
  std::string bytes = http::ResponseHead(status, type, body.size(), keepAlive, extra);
  if (!headOnly) bytes.append(body);
  c.keepAlive = keepAlive;
  // Set before sending, because webFlush closes a connection in this phase as soon as its queue is
  // empty. That may happen inside the sendToWeb call below.
  if (!keepAlive) c.phase = WebConn::Phase::kClosing;
  sendToWeb(c, bytes);
  if (webs_.count(serial) != 0 && keepAlive) webAnswered(c);
}

void WebServer::webError(WebConn& c, int status, std::string_view message, bool keepAlive,
                         bool headOnly) {
  webRespond(c, status, http::kJSON, http::ErrorBody(message), keepAlive, headOnly);
}

// Ends the current answer, short or streamed, and readies the connection for its next request.
// Without keepalive it is closed instead, once the queued bytes are written.
void WebServer::webAnswered(WebConn& c) {
  c.stream = WebConn::Stream::kNone;
  c.calls.clear();
  c.shown.reset();
  // The flag makes sure a search slot is given back once: here when the answer ends, or in
  // closeWeb when the connection goes first.
  if (c.searching) {
    c.searching = false;
    webSearches_--;
  }
  c.lastActive = Clock::now();
  if (!c.keepAlive) {
    c.phase = WebConn::Phase::kClosing;
    webFlush(c);
    return;
  }
  c.phase = WebConn::Phase::kRequest;
  // Requests sent ahead while a stream was answered wait no longer for more input.
  if (c.in.Buffered() > 0) webNext(c);
}

// Writes as much of the queue as the socket takes now and leaves the rest for an output event. It
// may close the connection, or go on to serve a waiting request.
void WebServer::webFlush(WebConn& c) {
  const uint64_t serial = c.serial;
  c.tlsWantsWrite = false;
  while (!c.out.empty()) {
    const char* p = c.out.data.data() + c.out.pos;
    const size_t n = c.out.size();
    size_t took = 0;
    if (c.tls) {
      tls::Want want = tls::Want::kNothing;
      auto r = c.tls->Write(p, n, &want);
      if (!r.ok()) {
        closeWeb(serial, "");
        return;
      }
      took = r.value;
    } else {
      ssize_t w = send(c.fd, p, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        closeWeb(serial, "");
        return;
      }
      took = static_cast<size_t>(w);
    }
    if (took == 0) break;
    // Records when progress was last made; sweepWeb measures a stalled client from that time.
    c.out.Took(took, Clock::now());
  }
  if (c.out.empty() && c.phase == WebConn::Phase::kClosing) {
    closeWeb(serial, "");
    return;
  }
  // Output events stay on only while bytes wait. An idle socket is nearly always writable and
  // would otherwise keep waking the loop.
  loop_.setOutput(c.fd, EventLoop::Kind::kWeb, serial, &c.pollingOut, !c.out.empty());
  // Room again: requests that waited behind a long answer.
  if (c.out.empty() && c.phase == WebConn::Phase::kRequest && c.in.Buffered() > 0) webNext(c);
}

// The one way a single admitted connection ends. A second call for the same serial does nothing.
// The connection leaves the map first but lives until this returns, so its calls, group and
// address can still be used; references held by callers are invalid afterwards.
void WebServer::closeWeb(uint64_t serial, const std::string& reason) {
  auto it = webs_.find(serial);
  if (it == webs_.end()) return;
  std::unique_ptr<WebConn> c = std::move(it->second);
  webs_.erase(it);
  if (c->tls) c->tls->Close();
  c->tls.reset();
  close(c->fd);
  if (c->searching) webSearches_--;
  if (!c->trusted) {
    auto counted = webClients_.find(c->group);
    if (counted != webClients_.end() && --counted->second == 0) webClients_.erase(counted);
  }
  // Answers still on their way for these calls have no reader any more.
  for (uint64_t call : c->calls) host_.dropCall(call);
  if (!reason.empty())
    loop_.logLimited("web-drop " + c->host, "web client " + c->address + " dropped: " + reason);
}

void WebServer::sweepWeb(Clock::time_point t) {
  // Collected first and closed after the loop, because closeWeb erases from the map being walked.
  std::vector<std::pair<uint64_t, std::string>> drop;
  for (auto& [serial, c] : webs_) {
    // The three limits cover different states: a head or handshake that is late, a connection
    // between requests with nothing queued, and queued output that does not move. A quiet stream
    // with an empty queue meets none of them and stays open.
    if (c->headPending && t - c->headStart > limits_.webHeadTimeout) {
      drop.emplace_back(
          serial, (c->handshaking ? "no TLS handshake within " : "no whole request head within ") +
                      timeutil::FormatDuration(limits_.webHeadTimeout));
    } else if (c->phase == WebConn::Phase::kRequest && !c->headPending && c->out.empty() &&
               t - c->lastActive > limits_.webIdleTimeout) {
      drop.emplace_back(serial, "");  // idle: an ordinary end
    } else if (!c->out.empty() && t - c->out.progress > kSendStall) {
      drop.emplace_back(serial, "it reads nothing: a write made no progress for " +
                                    timeutil::FormatDuration(kSendStall));
    }
  }
  for (auto& [serial, why] : drop) closeWeb(serial, why);
}

}  // namespace hostagent::hostctl
