/*
 * Runs one agent connection with two threads: the reader moves messages from the stream into a
 * bounded inbox, and the caller takes them out through Next, directly or inside Call. One mutex
 * guards the inbox, its counts and the flags for closing; cv_ wakes the caller, room_ the reader.
 * Call discards the messages it passes over, so a later Next does not see them.
 */
#include "tools/hostctl/link/session.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace hostagent::hostctl {
namespace {

bool MatchesID(const rpc::RequestID& id, int64_t want) {
  if (id.kind != rpc::RequestID::Kind::kNumber) return false;
  // The sign is checked before the cast, as -1 would otherwise equal the largest unsigned id.
  if (id.isUnsigned) return want >= 0 && id.unum == static_cast<uint64_t>(want);
  return id.num == want;
}

// The bytes of text a message holds, which is what it costs in the inbox.
size_t TextBytes(const rpc::Message& m) {
  if (const auto* req = std::get_if<rpc::RPCRequest>(&m)) {
    return req->method.size() + (req->params ? req->params->size() : 0) + req->id.str.size();
  }
  const auto& resp = std::get<rpc::RPCResponse>(m);
  size_t n = resp.id.str.size() + (resp.result ? resp.result->size() : 0);
  if (resp.error) {
    n += resp.error->message.size() + (resp.error->data ? resp.error->data->size() : 0);
  }
  return n;
}

// Raises the stream's read limits for as long as it lives.
class ScanReplyLimits {
 public:
  explicit ScanReplyLimits(rpc::MessageStream& stream) : stream_(stream) {
    stream_.SetReadLimits(kScanReplyLimits);
  }
  // This sets the defaults, not the limits found at construction, so limits raised through
  // SetScanReplyLimits are lowered too when a scan made with Call ends.
  ~ScanReplyLimits() { stream_.SetReadLimits(rpc::ReadLimits{}); }
  ScanReplyLimits(const ScanReplyLimits&) = delete;
  ScanReplyLimits& operator=(const ScanReplyLimits&) = delete;

 private:
  rpc::MessageStream& stream_;
};

}  // namespace

Session::Session(int fd, Interrupt& interrupt)
    : Session(std::make_unique<rpc::SocketTransport>(fd), interrupt) {}

Session::Session(std::unique_ptr<rpc::Transport> transport, Interrupt& interrupt)
    : stream_(std::move(transport)), interrupt_(interrupt) {
  interrupt_.SetWaker([this] {
    // Taking mu_ closes the gap between Next's look at Raised() and its wait. A notify sent in
    // that gap would be lost, and a Next without a deadline would sleep on.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  reader_ = std::thread([this] { readLoop(); });
}

Session::~Session() {
  // Must be called without mu_ held: Raise runs the waker under the interrupt's own lock and the
  // waker then takes mu_, so the opposite order could deadlock.
  interrupt_.ClearWaker();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // The reader may be waiting for room or be inside ReadMessage; the notify ends the first, Close
  // the second. Both have to come before the join.
  room_.notify_all();
  stream_.Close();
  reader_.join();
}

void Session::readLoop() {
  for (;;) {
    Result<rpc::Message> r = stream_.ReadMessage();
    std::unique_lock<std::mutex> lock(mu_);
    if (!r.ok()) {
      closed_ = true;
      closeErr_ = r.err;
      cv_.notify_all();
      return;
    }
    const size_t bytes = TextBytes(r.value);
    // With 3 MiB queued, a 2 MiB message waits because 5 MiB would pass the limit of 4; a 10 MiB
    // message enters once the inbox is empty, or it would wait forever.
    room_.wait(lock, [&] {
      return stopping_ || inbox_.empty() ||
             (inbox_.size() < kInboxMessages && stats_.bytes + bytes <= kInboxBytes);
    });
    if (stopping_) return;
    inbox_.push_back(Queued{std::move(r.value), bytes});
    stats_.messages = inbox_.size();
    stats_.bytes += bytes;
    stats_.peakMessages = std::max(stats_.peakMessages, stats_.messages);
    stats_.peakBytes = std::max(stats_.peakBytes, stats_.bytes);
    cv_.notify_all();
  }
}

Session::InboxStats Session::Inbox() {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

Error Session::Send(const rpc::OutgoingMessage& msg) {
  return stream_.WriteMessage(msg);
}

Event Session::Next(std::optional<Clock::time_point> deadline) {
  Event ev;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The order of these checks decides what wins: an interrupt comes before queued messages, and
    // those before the end of the connection, so an answer that arrived just ahead of the close is
    // still delivered.
    if (interrupt_.Raised()) {
      ev.kind = Event::Kind::kInterrupted;
      return ev;
    }
    if (!inbox_.empty()) {
      ev.kind = Event::Kind::kMessage;
      ev.message = std::move(inbox_.front().message);
      // The count stored on arrival is subtracted, since the message has just been moved from and
      // can no longer be measured.
      stats_.bytes -= inbox_.front().bytes;
      inbox_.pop_front();
      stats_.messages = inbox_.size();
      room_.notify_one();
      return ev;
    }
    if (closed_) {
      ev.kind = Event::Kind::kClosed;
      ev.err = closeErr_;
      return ev;
    }
    if (!deadline) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      // A message, a close or an interrupt can arrive just as the time runs out; the loop then
      // goes round and returns that instead of a timeout.
      if (!interrupt_.Raised() && inbox_.empty() && !closed_) {
        ev.kind = Event::Kind::kTimeout;
        return ev;
      }
    }
  }
}

void Session::RefuseRequest(const rpc::RPCRequest& req) {
  if (req.notification) return;
  rpc::OutgoingMessage reply;
  reply.kind = rpc::OutgoingMessage::Kind::kResponse;
  reply.id = req.id;
  reply.error =
      rpc::RPCError{rpc::kMethodNotFound, "method not found: " + req.method, std::nullopt};
  // A failed reply shows up as the connection ending.
  Send(reply);
}

Result<rpc::RPCResponse> Session::Call(const std::string& method,
                                       std::optional<json::Encodable> params,
                                       timeutil::Duration timeout) {
  Result<rpc::RPCResponse> out;
  const int64_t id = nextID_++;
  rpc::OutgoingMessage req;
  req.kind = rpc::OutgoingMessage::Kind::kRequest;
  req.id = rpc::RequestID::Number(id);
  req.method = method;
  req.params = std::move(params);

  // The deadline is fixed once, so messages skipped in the loop do not extend the wait.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // Only the reply to a scan may be large; the limits are raised before the request leaves,
  // so they are in place when the reply's headers are read, and fall back when the call ends.
  std::optional<ScanReplyLimits> raised;
  if (HasLargeReply(method)) raised.emplace(stream_);
  if (Error e = Send(req)) {
    out.err = e.Wrap("cannot send \"" + method + "\" to the agent: ");
    return out;
  }
  for (;;) {
    Event ev = Next(deadline);
    switch (ev.kind) {
      case Event::Kind::kInterrupted:
        out.err = Error("interrupted", ErrorKind::kCanceled);
        return out;
      case Event::Kind::kTimeout:
        out.err =
            Error("no answer to \"" + method + "\" within " + timeutil::FormatDuration(timeout),
                  ErrorKind::kDeadlineExceeded);
        return out;
      case Event::Kind::kClosed:
        out.err =
            ev.err.Wrap("the agent's connection ended before it answered \"" + method + "\": ");
        return out;
      case Event::Kind::kMessage:
        break;
    }
    if (auto* in = std::get_if<rpc::RPCRequest>(&ev.message)) {
      RefuseRequest(*in);
      continue;
    }
    auto& resp = std::get<rpc::RPCResponse>(ev.message);
    // A call that timed out may still be answered later: if call 4 was given up, its response can
    // arrive while 5 is awaited, and is dropped here.
    if (!MatchesID(resp.id, id)) continue;
    out.value = std::move(resp);
    return out;
  }
}

}  // namespace hostagent::hostctl
