/*
 * Takes local clients off the socket, checks who runs them, and carries each from its request to
 * its answer. Input arrives through Events, which feeds a frame decoder until one request is
 * whole; request then sets the phase, and the phase tells flush what to do once the output is
 * written: close, wait, or top up from queued events. Bytes leave only through flush, which writes
 * until the socket would block and then asks the loop for EPOLLOUT. A flush can destroy the
 * connection, so code that goes on afterwards must look the serial up again. Deadlines hold only
 * if Sweep is called regularly.
 */
#include "tools/hostctl/hub/control_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/json/encodable.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"
#include "pkg/timeutil/duration.h"

namespace hostagent::hostctl {
namespace {

// A watch client's queued output is topped up from its events while below this.
constexpr size_t kWatchChunk = 64 * 1024;

// The error sent, with id null, to a client that comes while every slot is taken.
std::string BusyMessage(size_t slots) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  rpc::WriteErrorObject(w, rpc::RPCError{kBusy,
                                         "the serve is busy: " + std::to_string(slots) +
                                             " control clients are served at once; try again",
                                         std::nullopt});
  w.Key("id");
  w.Null();
  w.Key("jsonrpc");
  w.String("2.0");
  w.EndObject();
  // The frame is built by hand: the body is finished first because its byte count goes in the
  // header, so a body of 150 bytes gives "Content-Length: 150", a blank line, then the body.
  std::string body = w.Take();
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

using namespace std::chrono_literals;

}  // namespace

// Only references are kept, so the loop, host, limits and socket must outlive the server.
ControlServer::ControlServer(EventLoop& loop, ControlHost& host, const HubLimits& limits,
                             ControlSocket& socket)
    : loop_(loop), host_(host), limits_(limits), socket_(socket) {}

void ControlServer::Accept() {
  // Out of descriptors, a control client waits in the backlog until one frees: it is the
  // operator's, where a stranger on the agents' port is shed.
  const Door door = loop_.doorOf(socket_.fd(), EventLoop::Kind::kControlListener, 0, false);
  // The last two fields are empty, so an accept that fails for another reason than a lack of
  // descriptors is not logged.
  const EventLoop::DoorLines lines{
      "control-emfile",
      [] { return std::string("control client refused: out of file descriptors"); }, "", ""};
  // admit owns the descriptor from here: it ends up closed or held in conns_.
  loop_.acceptAll(door, lines, [this](Taken& c) { admit(c.fd); });
}

void ControlServer::admit(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The credentials come from the kernel, not from anything the client sends. Its further groups
  // are looked up only when the socket has a group; otherwise an empty list is passed.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      !ControlPeerAllowed(getuid(), socket_.group(), cred.uid, cred.gid,
                          socket_.group() ? PeerGroups(fd) : std::vector<gid_t>{})) {
    close(fd);
    loop_.logLimited("control-uid", "control client dropped: it runs as another user (uid " +
                                        std::to_string(cred.uid) + ")");
    return;
  }
  // Refused clients take no serving slot but do count as connections. With maxControlClients 8 and
  // 10 held, 2 of them refused, 10 - 2 = 8 makes the next one busy. The subtraction cannot wrap,
  // as the refused are part of conns_.
  const bool busy = conns_.size() - refused_ >= limits_.maxControlClients ||
                    host_.otherConnections() + conns_.size() >= limits_.maxConnections;
  if (busy) {
    loop_.logLimited("control-busy",
                     "control client refused: " + std::to_string(limits_.maxControlClients) +
                         " are served already");
    // Refused clients are bounded too: with a limit of 8, at most 8 served and 8 refused are held,
    // and a further one is closed without a message.
    if (refused_ >= limits_.maxControlClients) {
      close(fd);
      return;
    }
  }
  auto c = std::make_unique<ControlConn>();
  c->serial = loop_.newSerial();
  c->fd = fd;
  c->acceptedAt = Clock::now();
  c->in.SetMaxBody(kControlRequestLimits.maxBody);
  // Registered before it enters conns_, so on failure closing the descriptor is the only cleanup.
  if (!loop_.watch(fd, EventLoop::Kind::kControl, c->serial, EPOLLIN | EPOLLRDHUP)) {
    close(fd);
    return;
  }
  // Taken before the move: the object stays where it is on the heap, so the reference holds after
  // the map owns it.
  ControlConn& ref = *c;
  conns_.emplace(c->serial, std::move(c));
  if (busy) {
    // Told at once; its request is still read, so that the client can write it whole and
    // then read why it was turned away.
    ref.phase = ControlConn::Phase::kRefused;
    // Goes up together with the phase, because Close lowers the count for a connection in
    // kRefused.
    refused_++;
    ref.out.Add(BusyMessage(limits_.maxControlClients), Clock::now());
    flush(ref);
  }
}

void ControlServer::Events(uint64_t serial, uint32_t events) {
  // An event may come for a client closed earlier in the same batch; it finds nothing here.
  auto it = conns_.find(serial);
  if (it == conns_.end()) return;
  ControlConn& c = *it->second;
  if ((events & EPOLLOUT) != 0) {
    flush(c);
    if (conns_.count(serial) == 0) return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
  // One read per event is enough: the registration is level-triggered, so bytes left in the socket
  // raise another. Hangups and errors also come this way and show as 0 or -1.
  ssize_t n = recv(c.fd, buf_, sizeof buf_, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Close(serial, c.phase == ControlConn::Phase::kRequest ? ErrnoText(errno) : "");
    return;
  }
  if (n == 0) {
    // A client that hangs up after its request has simply gone; one before it is worth a line.
    Close(serial, c.phase == ControlConn::Phase::kRequest ? "it sent no whole request" : "");
    return;
  }
  // Checked after the read, not before: unread bytes would keep waking the loop.
  if (c.phase != ControlConn::Phase::kRequest)
    return;  // one request per connection;
             // a refused client's is dropped
  c.in.Feed(std::string_view(buf_, static_cast<size_t>(n)));
  auto body = c.in.Next();
  if (!body.ok()) {
    Close(serial, body.err.message());
    return;
  }
  // The frame is still incomplete; the decoder keeps what it has, and Sweep bounds the wait.
  if (!body.value) return;
  auto m = rpc::DecodeMessage(std::move(*body.value), kControlRequestLimits.maxValues);
  auto* req = m.ok() ? std::get_if<rpc::RPCRequest>(&m.value) : nullptr;
  if (req == nullptr || req->notification) {
    Close(serial, m.ok() ? "it sent no request" : m.err.message());
    return;
  }
  // A fresh decoder lets go of anything that arrived behind the first request.
  c.in = rpc::FrameDecoder();
  request(c, std::move(*req));
}

// Each branch sets the phase before sending, since flush acts on it, and touches `c` no more after
// the send, which may have destroyed it.
void ControlServer::request(ControlConn& c, rpc::RPCRequest req) {
  if (req.method == "agents") {
    // Closing: the connection ends once the answer has left.
    c.phase = ControlConn::Phase::kClosing;
    Send(c, rpc::MakeResult(req.id, json::Encodable::Of(AgentList{host_.knownAgents()})));
  } else if (req.method == "call") {
    c.phase = ControlConn::Phase::kCall;
    host_.startCall(c, req);
  } else if (req.method == "watch") {
    c.phase = ControlConn::Phase::kWatch;
    // Listed before the answer is sent, so that a failed send, through Close, takes the serial off
    // again.
    watchers_.push_back(c.serial);
    Send(c, rpc::MakeResult(req.id, json::Encodable::Of(std::string("watching"))));
  } else {
    c.phase = ControlConn::Phase::kClosing;
    loop_.logLine("control client: unknown method " + req.method);
    Send(c,
         rpc::MakeErrorResponse(req.id, rpc::kMethodNotFound, "method not found: " + req.method));
  }
}

void ControlServer::Send(ControlConn& c, const rpc::OutgoingMessage& m) {
  auto framed = rpc::FrameMessage(m);
  if (!framed.ok()) {
    loop_.logLine("cannot encode a message for a control client: " + framed.err.message());
    return;
  }
  // A message is never cut or skipped for lack of room; the client is ended instead. With a limit
  // of 1000 and 900 bytes waiting, 100 more fit and 101 do not.
  if (c.out.size() + framed.value.size() > limits_.maxControlOutput) {
    Close(c.serial, "it reads too slowly: more than " + std::to_string(limits_.maxControlOutput) +
                        " bytes wait for it");
    return;
  }
  c.out.Add(std::move(framed.value), Clock::now());
  flush(c);
}

void ControlServer::flush(ControlConn& c) {
  // Copied because Close destroys `c`.
  const uint64_t serial = c.serial;
  for (;;) {
    while (!c.out.empty()) {
      // MSG_NOSIGNAL turns a write to a vanished client into EPIPE; SIGPIPE would by default end
      // the whole process.
      ssize_t w = send(c.fd, c.out.data.data() + c.out.pos, c.out.size(), MSG_NOSIGNAL);
      if (w < 0) {
        // Leaves only the inner loop; the unsent rest then ends the outer one, and EPOLLOUT brings
        // control back.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        Close(serial, "");
        return;
      }
      c.out.Took(static_cast<size_t>(w), Clock::now());
    }
    if (!c.out.empty() || c.phase != ControlConn::Phase::kWatch) break;
    if (c.events.empty() && c.dropped == 0) break;
    // Room again: the next events, after a word on those that were dropped.
    if (c.dropped > 0) {
      json::Writer w;
      w.BeginObject();
      w.Key("count");
      w.Int(c.dropped);
      w.EndObject();
      auto framed = rpc::FrameMessage(
          rpc::MakeNotification("dropped", json::Encodable::Of(json::RawJSON{w.Take()})));
      if (framed.ok()) c.out.Add(framed.value, Clock::now());
      c.dropped = 0;
    }
    // The size is tested before each add, so one event may overshoot: 60 KiB queued plus a 10 KiB
    // event gives 70 KiB, and then it stops.
    while (!c.events.empty() && c.out.size() < kWatchChunk) {
      c.out.Add(c.events.front(), Clock::now());
      c.eventBytes -= c.events.front().size();
      c.events.pop_front();
    }
  }
  if (c.phase == ControlConn::Phase::kClosing && c.out.empty()) {
    Close(serial, "");
    return;
  }
  loop_.setOutput(c.fd, EventLoop::Kind::kControl, serial, &c.pollingOut, !c.out.empty());
}

void ControlServer::pumpWatch(ControlConn& c) {
  // With output still waiting, EPOLLOUT will call flush, which takes the new events then.
  if (c.out.empty()) flush(c);
}

void ControlServer::Close(uint64_t serial, const std::string& reason) {
  auto it = conns_.find(serial);
  if (it == conns_.end()) return;
  // Moved out before the erase, since the phase, descriptor and call are needed below. A second
  // Close for the same serial returns above.
  std::unique_ptr<ControlConn> c = std::move(it->second);
  conns_.erase(it);
  if (c->phase == ControlConn::Phase::kRefused) refused_--;
  close(c->fd);
  if (!reason.empty()) loop_.logLimited("control-drop", "control client dropped: " + reason);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), serial), watchers_.end());
  // Nobody waits for these answers any more: the agents' late replies are dropped.
  if (c->call != 0) host_.dropCall(c->call);
}

void ControlServer::Publish(const WatchEvent& e) {
  if (watchers_.empty()) return;
  auto framed = rpc::FrameMessage(rpc::MakeNotification("event", json::Encodable::Of(e)));
  if (!framed.ok()) return;
  for (uint64_t w : watchers_) {
    auto it = conns_.find(w);
    if (it == conns_.end()) continue;
    ControlConn& c = *it->second;
    // Counted in events and in bytes, unsent output included: a client that reads nothing
    // holds no more than its bound, whatever size the events are.
    if (c.events.size() >= limits_.watchBacklog ||
        c.eventBytes + c.out.size() + framed.value.size() > limits_.watchBacklogBytes) {
      // With watchBacklogBytes 1000, 600 bytes of events and 300 unsent, a 101-byte event is
      // dropped here; flush later reports the count.
      c.dropped++;
      continue;
    }
    // Counted before pumpWatch, because flush subtracts the size as it takes the event.
    c.eventBytes += framed.value.size();
    c.events.push_back(framed.value);
    pumpWatch(c);
  }
}

// The pointer is good only until the connection closes; keep the serial, not the pointer.
ControlConn* ControlServer::Find(uint64_t serial) {
  auto it = conns_.find(serial);
  return it == conns_.end() ? nullptr : it->second.get();
}

void ControlServer::Sweep(Clock::time_point t) {
  // Collected first and closed after the loop, since Close erases from the map being walked.
  std::vector<std::pair<uint64_t, std::string>> drop;
  for (auto& [serial, c] : conns_) {
    // No reason is given, as admit has logged the refusal already.
    if (c->phase == ControlConn::Phase::kRefused && t - c->acceptedAt > 1s) {
      drop.emplace_back(serial, "");
    } else if (c->phase == ControlConn::Phase::kRequest &&
               t - c->acceptedAt > limits_.controlRequestTimeout) {
      drop.emplace_back(serial, "no whole request within " +
                                    timeutil::FormatDuration(limits_.controlRequestTimeout));
    } else if (!c->out.empty() && t - c->out.progress > limits_.controlSendStall) {
      drop.emplace_back(serial, "it reads nothing: a write made no progress for " +
                                    timeutil::FormatDuration(limits_.controlSendStall));
    }
  }
  for (auto& [serial, why] : drop) Close(serial, why);
}

void ControlServer::CloseAll() {
  // Goes around Close, so the host gets no dropCall for calls still open.
  for (auto& [serial, c] : conns_) close(c->fd);
  conns_.clear();
  watchers_.clear();
}

}  // namespace hostagent::hostctl
