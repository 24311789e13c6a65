/*
 * Checks what the owner sends, writes it as protocol text, and hands what arrives to the right
 * handler. Subscriptions in subs_ outlast a link, while requests in requests_ fail with it.
 * Requests share one wildcard inbox subscription, and the last token of a reply's subject is the
 * request's id, which is how Deliver finds the waiting entry. Start must run first, and publishing
 * works only in Phase::kConnected. Handlers may call back into the client, so entries are held by
 * shared_ptr and state is settled before a handler runs.
 */
#include "tools/hostctl/nats/client.h"

#include <unistd.h>

#include <utility>

#include "pkg/json/writer.h"
#include "tools/hostctl/nats/random.h"

namespace hostagent::nats {
namespace {

// A subject: dot-separated tokens, none empty, with no blank or control byte. Wildcards ("*" as
// a token, ">" as the last) are for subscriptions only.
bool ValidSubject(std::string_view s, bool wildcards) {
  if (s.empty() || s.size() > 4096) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view token = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches a leading, doubled or trailing dot. For "a." the dot is at 1, start becomes 2, and
    // substr(2) gives the empty token that fails here.
    if (token.empty()) return false;
    for (unsigned char c : token) {
      // The subject goes unescaped into a space-separated line, so a blank or CR inside it would
      // change the command. The loop reads unsigned char because bytes from 0x80 up would be
      // negative as signed char and be refused here.
      if (c <= 0x20 || c == 0x7f) return false;
    }
    bool wild = token == "*" || token == ">";
    // A wildcard must be a whole token: "a.*" passes where wildcards are allowed, "a.b*" never
    // does.
    if (token.find_first_of("*>") != std::string_view::npos && !wild) return false;
    if (wild && !wildcards) return false;
    if (token == ">" && dot != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An empty name passes and means no queue group.
bool ValidQueue(std::string_view q) {
  if (q.size() > 256) return false;
  for (unsigned char c : q) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Quotes rejected text for an error message, cut to 200 bytes so that an overlong subject doesn't
// flood it.
std::string Shown(std::string_view text) {
  std::string out;
  json::AppendLogQuoted(out, text.substr(0, 200));
  return out;
}

}  // namespace

const char* StateName(State s) {
  switch (s) {
    case State::kIdle:
      return "idle";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kReconnectWait:
      return "reconnect-wait";
    case State::kClosed:
      return "closed";
  }
  return "?";
}

Client::Client(Options options)
    : opts_(std::move(options)), parser_(kDefaultMaxPayload), jitterState_(RandomSeed()) {}

// Runs no handlers: requests still pending vanish without their onDone. Call Close() first if they
// must be told.
Client::~Client() {
  CloseSocket();
}

std::string Client::NewInbox(std::string_view prefix) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char raw[22];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped. Places
  // it leaves unfilled take their byte from NextRandom below.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  uint64_t fallback = RandomSeed();
  std::string out = std::string(prefix) + ".";
  for (size_t i = 0; i < sizeof raw; i++) {
    unsigned char b = i < got ? raw[i] : static_cast<unsigned char>(NextRandom(&fallback));
    // A byte of 200 gives 200 % 62 = 14, the letter 'E'. Letters and digits alone keep the result
    // a single subject token.
    out += kAlphabet[b % 62];
  }
  return out;
}

std::string Client::ServerAddress() const {
  if (opts_.servers.empty()) return "";
  return opts_.servers[serverIndex_ % opts_.servers.size()].HostPort();
}

// state_ is set before the handler runs, so the handler sees the new state. It may call Close(),
// so a caller with more to do must look at state_ again afterwards.
void Client::SetState(State s, const Error& err) {
  state_ = s;
  if (onState_) onState_(s, err);
}

Error Client::Start(Clock::time_point now) {
  if (opts_.servers.empty()) return Error("nats: no server to dial");
  if (state_ != State::kIdle) return Error("nats: already started");
  // Must be set before BeginDial, since a dial that fails at once goes through Lost, which reads
  // backoff_. Such a failure is reported through the state handler; Start itself still returns ok.
  backoff_ = opts_.reconnectWait;
  BeginDial(now);
  return Error();
}

void Client::Close() {
  if (state_ == State::kClosed) return;
  if (tls_ && phase_ == Phase::kConnected) tls_->Close();
  // Resets phase_ before the done handlers run, so one that tries to publish or send a new request
  // gets "not connected".
  CloseSocket();
  generation_++;
  FailRequests(Error("nats: closed", ErrorKind::kConnClosed));
  SetState(State::kClosed, Error());
}

void Client::FailRequests(const Error& err) {
  std::map<uint64_t, std::shared_ptr<Pending>> failed;
  // The map is emptied before any handler runs, so a handler that changes requests_ cannot disturb
  // this loop.
  failed.swap(requests_);
  for (auto& [id, p] : failed) {
    if (p->onDone) p->onDone(err);
  }
}

void Client::Deliver(const Message& m) {
  if (inboxSid_ != 0 && m.sid == inboxSid_) {
    std::string_view rest = std::string_view(m.subject);
    if (!rest.starts_with(inbox_)) return;
    rest.remove_prefix(inbox_.size());
    uint64_t id = 0;
    for (char c : rest) {
      // Stops before id * 10 + 9 could wrap around, so an overlong number cannot turn into the id
      // of another request. An empty tail gives 0, which no request has, as ids start at 1.
      if (c < '0' || c > '9' || id > UINT64_MAX / 10 - 1) return;
      id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    auto it = requests_.find(id);
    if (it == requests_.end()) return;  // a late answer to a request that is over
    // This copy keeps the entry alive if onReply cancels the request or closes the client.
    std::shared_ptr<Pending> p = it->second;
    p->got++;
    bool last = p->maxReplies != 0 && p->got >= p->maxReplies;
    // Erased before the handlers run: if onReply closes the client, FailRequests no longer finds
    // this request, and onDone runs just once, below.
    if (last) requests_.erase(it);
    if (p->onReply) p->onReply(m);
    if (last && p->onDone) p->onDone(Error());
    return;
  }
  auto it = subs_.find(m.sid);
  if (it == subs_.end()) return;  // unsubscribed while the message was on its way
  std::shared_ptr<Sub> sub = it->second;
  if (sub->handler) sub->handler(m);
}

Result<uint64_t> Client::Subscribe(std::string_view subject, std::string_view queue,
                                   MessageHandler h) {
  if (!ValidSubject(subject, true)) return {0, Error("nats: invalid subject " + Shown(subject))};
  if (!ValidQueue(queue)) return {0, Error("nats: invalid queue group " + Shown(queue))};
  uint64_t sid = nextSid_++;
  auto sub = std::make_shared<Sub>(Sub{std::string(subject), std::string(queue), std::move(h)});
  subs_.emplace(sid, sub);
  // When not connected the subscription is only recorded. Ids count up from 1 and are not reused,
  // which leaves 0 free to mean "no inbox" in inboxSid_.
  if (phase_ == Phase::kConnected) SendSub(sid, *sub, Clock::now());
  return {sid, Error()};
}

Error Client::Unsubscribe(uint64_t sid) {
  auto it = subs_.find(sid);
  if (it == subs_.end()) return Error("nats: no subscription " + std::to_string(sid));
  subs_.erase(it);
  // Without this, EnsureInbox would take the dead inbox for a live one. The next request now
  // subscribes to a fresh one.
  if (sid == inboxSid_) {
    inboxSid_ = 0;
    inbox_.clear();
  }
  if (phase_ == Phase::kConnected) Queue("UNSUB " + std::to_string(sid) + "\r\n", Clock::now());
  return Error();
}

Error Client::Publish(std::string_view subject, std::string_view payload, std::string_view reply,
                      std::string_view headers) {
  if (phase_ != Phase::kConnected) return Error("nats: not connected", ErrorKind::kConnClosed);
  if (!ValidSubject(subject, false)) return Error("nats: invalid subject " + Shown(subject));
  if (!reply.empty() && !ValidSubject(reply, false)) {
    return Error("nats: invalid reply subject " + Shown(reply));
  }
  if (!headers.empty() && (!headers.starts_with("NATS/1.0") || !headers.ends_with("\r\n\r\n"))) {
    return Error("nats: a header block must start with NATS/1.0 and end with an empty line");
  }
  // The server's limit covers headers and payload together. With 40 bytes of headers and 10 of
  // payload, the line ends in "40 50": the header size, then the total.
  size_t total = headers.size() + payload.size();
  if (total > maxPayload_) {
    return Error("nats: message of " + std::to_string(total) +
                 " bytes exceeds the server's maximum payload of " + std::to_string(maxPayload_));
  }
  if (OutputPending() + total > opts_.maxOutput) {
    return Error("nats: output buffer full (" + std::to_string(OutputPending()) +
                 " bytes waiting)");
  }
  std::string line = headers.empty() ? "PUB " : "HPUB ";
  line += subject;
  line += ' ';
  if (!reply.empty()) {
    line += reply;
    line += ' ';
  }
  if (!headers.empty()) line += std::to_string(headers.size()) + " ";
  line += std::to_string(total) + "\r\n";
  out_.reserve(out_.size() + line.size() + total + 2);
  out_ += line;
  out_ += headers;
  out_ += payload;
  out_ += "\r\n";
  // Ok means the message was queued and a send attempted, not that the server has it.
  Flush(Clock::now());
  return Error();
}

Error Client::PublishChunked(std::string_view subject, std::string_view message,
                             std::string_view id, std::string_view reply) {
  if (phase_ != Phase::kConnected) return Error("nats: not connected", ErrorKind::kConnClosed);
  Result<std::vector<Chunk>> chunks = SplitMessage(message, id, maxPayload_);
  if (!chunks.ok()) return chunks.err;
  // Each chunk's control line is short; reckon it at 128 bytes with its subjects.
  size_t need = 0;
  // The estimate runs above what Publish adds per chunk, so once the sum fits, no single Publish
  // below can fail for lack of output space. An invalid subject fails on the first chunk, before
  // anything is queued.
  for (const Chunk& c : chunks.value) {
    need += c.headers.size() + c.body.size() + subject.size() + reply.size() + 128;
  }
  if (OutputPending() + need > opts_.maxOutput) {
    return Error("nats: output buffer full (" + std::to_string(OutputPending()) +
                 " bytes waiting, " + std::to_string(need) + " more wanted)");
  }
  for (const Chunk& c : chunks.value) {
    if (Error err = Publish(subject, c.body, reply, c.headers)) return err;
  }
  return Error();
}

Error Client::EnsureInbox() {
  if (inboxSid_ != 0) return Error();
  std::string prefix = NewInbox(opts_.inboxPrefix) + ".";
  // The handler is null because Deliver recognises inboxSid_ and never looks this entry up in
  // subs_.
  Result<uint64_t> sid = Subscribe(prefix + "*", "", nullptr);
  if (!sid.ok()) return sid.err;
  inbox_ = prefix;
  inboxSid_ = sid.value;
  return Error();
}

Result<uint64_t> Client::Request(std::string_view subject, std::string_view payload,
                                 const RequestOptions& opts, MessageHandler onReply,
                                 DoneHandler onDone, Clock::time_point now) {
  if (phase_ != Phase::kConnected) return {0, Error("nats: not connected", ErrorKind::kConnClosed)};
  // Comes before the publish, so the server reads the inbox's SUB ahead of the request and has
  // somewhere to route the reply.
  if (Error err = EnsureInbox()) return {0, err};
  uint64_t id = nextRequest_++;
  std::string reply = inbox_ + std::to_string(id);
  // On an error return the request is not in requests_, so neither handler will run; the caller
  // learns of the failure from the result alone.
  if (Error err = Publish(subject, payload, reply, opts.headers)) return {0, err};
  auto p = std::make_shared<Pending>();
  p->onReply = std::move(onReply);
  p->onDone = std::move(onDone);
  p->timeout = opts.timeout;
  p->deadline = now + opts.timeout;
  p->maxReplies = opts.maxReplies;
  // A publish that lost the link has failed already, before the request was on record.
  if (phase_ != Phase::kConnected) return {0, Error("nats: not connected", ErrorKind::kConnClosed)};
  requests_.emplace(id, std::move(p));
  return {id, Error()};
}

void Client::CancelRequest(uint64_t id) {
  // An unknown id is harmless. Replies that still come find no entry in Deliver and are dropped.
  requests_.erase(id);
}

}  // namespace hostagent::nats
