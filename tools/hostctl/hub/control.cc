// The hub's control clients on the local socket: one request each ("agents", "call" or
// "watch"), read whole within a deadline, answered without ever blocking the loop.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/json/encodable.h"
#include "pkg/json/writer.h"
#include "tools/hostctl/hub/hub.h"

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
  std::string body = w.Take();
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

void Hub::acceptControl() {
  // Out of descriptors, a control client waits in the backlog until one frees: it is the
  // operator's, where a stranger on the agents' port is shed.
  const Door door = doorOf(control_.fd(), Kind::kControlListener, 0, false);
  const DoorLines lines{
      "control-emfile",
      [] { return std::string("control client refused: out of file descriptors"); }, "", ""};
  acceptAll(door, lines, [this](Taken& c) { admitControl(c.fd); });
}

void Hub::admitControl(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      !ControlPeerAllowed(getuid(), control_.group(), cred.uid, cred.gid,
                          control_.group() ? PeerGroups(fd) : std::vector<gid_t>{})) {
    close(fd);
    logLimited("control-uid", "control client dropped: it runs as another user (uid " +
                                  std::to_string(cred.uid) + ")");
    return;
  }
  const bool busy = controls_.size() - refused_ >= limits_.maxControlClients ||
                    agents_.size() + controls_.size() >= limits_.maxConnections;
  if (busy) {
    logLimited("control-busy",
               "control client refused: " + std::to_string(limits_.maxControlClients) +
                   " are served already");
    if (refused_ >= limits_.maxControlClients) {
      close(fd);
      return;
    }
  }
  auto c = std::make_unique<ControlConn>();
  c->serial = newSerial();
  c->fd = fd;
  c->acceptedAt = Clock::now();
  c->in.SetMaxBody(kControlRequestLimits.maxBody);
  if (!watch(fd, Kind::kControl, c->serial, EPOLLIN | EPOLLRDHUP)) {
    close(fd);
    return;
  }
  ControlConn& ref = *c;
  controls_.emplace(c->serial, std::move(c));
  if (busy) {
    // Told at once; its request is still read, so that the client can write it whole and
    // then read why it was turned away.
    ref.phase = ControlConn::Phase::kRefused;
    refused_++;
    ref.out.Add(BusyMessage(limits_.maxControlClients), Clock::now());
    controlFlush(ref);
  }
}

void Hub::controlEvents(ControlConn& c, uint32_t events) {
  const uint64_t serial = c.serial;
  if ((events & EPOLLOUT) != 0) {
    controlFlush(c);
    if (controls_.count(serial) == 0) return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
  ssize_t n = recv(c.fd, buf_, sizeof buf_, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    closeControl(serial, c.phase == ControlConn::Phase::kRequest ? ErrnoText(errno) : "");
    return;
  }
  if (n == 0) {
    // A client that hangs up after its request has simply gone; one before it is worth a line.
    closeControl(serial, c.phase == ControlConn::Phase::kRequest ? "it sent no whole request" : "");
    return;
  }
  if (c.phase != ControlConn::Phase::kRequest)
    return;  // one request per connection;
             // a refused client's is dropped
  c.in.Feed(std::string_view(buf_, static_cast<size_t>(n)));
  auto body = c.in.Next();
  if (!body.ok()) {
    closeControl(serial, body.err.message());
    return;
  }
  if (!body.value) return;
  auto m = rpc::DecodeMessage(std::move(*body.value), kControlRequestLimits.maxValues);
  auto* req = m.ok() ? std::get_if<rpc::RPCRequest>(&m.value) : nullptr;
  if (req == nullptr || req->notification) {
    closeControl(serial, m.ok() ? "it sent no request" : m.err.message());
    return;
  }
  c.in = rpc::FrameDecoder();
  controlRequest(c, std::move(*req));
}

void Hub::controlRequest(ControlConn& c, rpc::RPCRequest req) {
  if (req.method == "agents") {
    // Closing: the connection ends once the answer has left.
    c.phase = ControlConn::Phase::kClosing;
    sendToControl(c, rpc::MakeResult(req.id, json::Encodable::Of(AgentList{knownAgents()})));
  } else if (req.method == "call") {
    c.phase = ControlConn::Phase::kCall;
    startCall(c, req);
  } else if (req.method == "watch") {
    c.phase = ControlConn::Phase::kWatch;
    watchers_.push_back(c.serial);
    sendToControl(c, rpc::MakeResult(req.id, json::Encodable::Of(std::string("watching"))));
  } else {
    c.phase = ControlConn::Phase::kClosing;
    logLine("control client: unknown method " + req.method);
    sendToControl(
        c, rpc::MakeErrorResponse(req.id, rpc::kMethodNotFound, "method not found: " + req.method));
  }
}

void Hub::sendToControl(ControlConn& c, const rpc::OutgoingMessage& m) {
  auto framed = rpc::FrameMessage(m);
  if (!framed.ok()) {
    logLine("cannot encode a message for a control client: " + framed.err.message());
    return;
  }
  if (c.out.size() + framed.value.size() > limits_.maxControlOutput) {
    closeControl(c.serial, "it reads too slowly: more than " +
                               std::to_string(limits_.maxControlOutput) + " bytes wait for it");
    return;
  }
  c.out.Add(std::move(framed.value), Clock::now());
  controlFlush(c);
}

void Hub::controlFlush(ControlConn& c) {
  const uint64_t serial = c.serial;
  for (;;) {
    while (!c.out.empty()) {
      ssize_t w = send(c.fd, c.out.data.data() + c.out.pos, c.out.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        closeControl(serial, "");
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
    while (!c.events.empty() && c.out.size() < kWatchChunk) {
      c.out.Add(c.events.front(), Clock::now());
      c.eventBytes -= c.events.front().size();
      c.events.pop_front();
    }
  }
  if (c.phase == ControlConn::Phase::kClosing && c.out.empty()) {
    closeControl(serial, "");
    return;
  }
  setOutput(c.fd, Kind::kControl, serial, &c.pollingOut, !c.out.empty());
}

void Hub::pumpWatch(ControlConn& c) {
  if (c.out.empty()) controlFlush(c);
}

void Hub::closeControl(uint64_t serial, const std::string& reason) {
  auto it = controls_.find(serial);
  if (it == controls_.end()) return;
  std::unique_ptr<ControlConn> c = std::move(it->second);
  controls_.erase(it);
  if (c->phase == ControlConn::Phase::kRefused) refused_--;
  close(c->fd);
  if (!reason.empty()) logLimited("control-drop", "control client dropped: " + reason);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), serial), watchers_.end());
  // Nobody waits for these answers any more: the agents' late replies are dropped.
  if (c->call != 0) dropCall(c->call);
}

}  // namespace hostagent::hostctl
