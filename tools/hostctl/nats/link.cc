// The link to one server at a time: the dial over each address, the handshake (INFO, TLS,
// CONNECT answered by PONG), reading and writing on readiness, and the timers.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/nats/client.h"
#include "tools/hostctl/nats/random.h"
#include "utils/ip/keepalive.h"

namespace hostagent::nats {
namespace {

// Most values an INFO object may hold; a cluster's list of servers is a few dozen.
constexpr size_t kMaxInfoValues = 4096;
constexpr size_t kReadChunk = 64 * 1024;
// Most read in one readiness event, so that a busy link leaves the loop's other work its turn.
constexpr size_t kReadBudget = 1 << 20;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

void Client::CloseSocket() {
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  phase_ = Phase::kNone;
  tlsWant_ = tls::Want::kNothing;
  out_.clear();
  out_.shrink_to_fit();
  outOff_ = 0;
  parser_.Reset();
}

void Client::BeginDial(Clock::time_point now) {
  SetState(State::kConnecting, Error());
  if (state_ != State::kConnecting) return;  // the handler closed the client
  const ServerUrl& url = opts_.servers[serverIndex_ % opts_.servers.size()];
  addrs_.clear();
  addrIndex_ = 0;
  lastDialError_.clear();
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(url.port);
  int gai = getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(gai);
    Lost("dial: lookup " + url.host + ": " + why, now);
    return;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Address a;
    const auto* p = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    a.bytes.assign(p, p + ai->ai_addrlen);
    a.family = ai->ai_family;
    addrs_.push_back(std::move(a));
  }
  freeaddrinfo(list);
  TryAddress(now);
}

void Client::TryAddress(Clock::time_point now) {
  while (addrIndex_ < addrs_.size()) {
    const Address& a = addrs_[addrIndex_];
    fd_ = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0) {
      lastDialError_ = "socket: " + ErrnoText(errno);
      addrIndex_++;
      continue;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(a.bytes.data());
    if (connect(fd_, sa, static_cast<socklen_t>(a.bytes.size())) == 0) {
      TcpConnected(now);
      return;
    }
    if (errno == EINPROGRESS) {
      phase_ = Phase::kTcpConnecting;
      phaseDeadline_ = now + opts_.connectTimeout;
      return;
    }
    lastDialError_ = "connect: " + ErrnoText(errno);
    ::close(fd_);
    fd_ = -1;
    addrIndex_++;
  }
  Lost("dial: " + (lastDialError_.empty() ? "no address" : lastDialError_), now);
}

void Client::TcpConnected(Clock::time_point now) {
  ip::SetLinkOptions(fd_);
  const ServerUrl& url = opts_.servers[serverIndex_ % opts_.servers.size()];
  useTls_ = url.tls;
  phase_ = Phase::kAwaitInfo;
  phaseDeadline_ = now + opts_.connectTimeout;
  parser_.Reset();
  parser_.SetMaxPayload(kMaxControlLine);
  generation_++;
}

void Client::Lost(const std::string& why, Clock::time_point now) {
  bool wasConnected = phase_ == Phase::kConnected;
  std::string where = ServerAddress();
  CloseSocket();
  generation_++;
  if (state_ == State::kClosed) return;
  Error err("nats: " + where + ": " + why);
  FailRequests(Error("nats: connection lost: " + why, ErrorKind::kConnClosed));
  if (state_ == State::kClosed) return;  // a done handler closed the client
  if (wasConnected) backoff_ = opts_.reconnectWait;
  auto jitter = std::chrono::milliseconds(
      backoff_.count() > 0 ? static_cast<int64_t>(NextRandom(&jitterState_) %
                                                  static_cast<uint64_t>(backoff_.count() / 4 + 1))
                           : 0);
  redialAt_ = now + backoff_ + jitter;
  backoff_ = std::min(backoff_ * 2, opts_.reconnectMaxWait);
  serverIndex_ = (serverIndex_ + 1) % opts_.servers.size();
  SetState(State::kReconnectWait, err);
}

bool Client::WantsRead() const {
  if (fd_ < 0 || phase_ == Phase::kTcpConnecting) return false;
  if (phase_ == Phase::kTlsHandshake) return tlsWant_ == tls::Want::kRead;
  return true;
}

bool Client::WantsWrite() const {
  if (fd_ < 0) return false;
  if (phase_ == Phase::kTcpConnecting) return true;
  if (tlsWant_ == tls::Want::kWrite) return true;
  if (phase_ == Phase::kTlsHandshake) return false;
  return OutputPending() > 0 && tlsWant_ != tls::Want::kRead;
}

Client::Clock::time_point Client::NextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  switch (phase_) {
    case Phase::kTcpConnecting:
    case Phase::kAwaitInfo:
    case Phase::kTlsHandshake:
    case Phase::kAwaitPong:
      next = phaseDeadline_;
      break;
    case Phase::kConnected:
      next = nextPing_;
      break;
    case Phase::kNone:
      if (state_ == State::kReconnectWait) next = redialAt_;
      break;
  }
  for (const auto& [id, p] : requests_) next = std::min(next, p->deadline);
  if (HasBufferedInput()) next = Clock::time_point();  // past: at once
  return next;
}

void Client::HandleWritable(Clock::time_point now) {
  if (fd_ < 0) return;
  if (phase_ == Phase::kTcpConnecting) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr == EINPROGRESS || soErr == EALREADY) return;
    if (soErr != 0) {
      lastDialError_ = "connect: " + ErrnoText(soErr);
      ::close(fd_);
      fd_ = -1;
      addrIndex_++;
      TryAddress(now);
      return;
    }
    TcpConnected(now);
    return;
  }
  if (phase_ == Phase::kTlsHandshake) {
    DriveTls(now);
    return;
  }
  uint64_t gen = generation_;
  if (tlsWant_ == tls::Want::kWrite && tls_) {
    // A read that had to write first goes on now.
    tlsWant_ = tls::Want::kNothing;
    if (!ReadAll(now) || gen != generation_) return;
  }
  Flush(now);
}

void Client::HandleReadable(Clock::time_point now) {
  if (fd_ < 0) return;
  if (phase_ == Phase::kTcpConnecting) {
    // An error or hang-up event on a socket still connecting: the connect has failed.
    HandleWritable(now);
    return;
  }
  if (phase_ == Phase::kTlsHandshake) {
    DriveTls(now);
    return;
  }
  uint64_t gen = generation_;
  if (tlsWant_ == tls::Want::kRead && OutputPending() > 0) {
    // A write that had to read first goes on now.
    tlsWant_ = tls::Want::kNothing;
    Flush(now);
    if (gen != generation_) return;
  }
  ReadAll(now);
}

bool Client::ReadAll(Clock::time_point now) {
  uint64_t gen = generation_;
  char buf[kReadChunk];
  std::vector<Op> ops;
  size_t budget = kReadBudget;
  while (gen == generation_) {
    // Past the budget, a plain socket stays readable and is polled again; bytes the TLS
    // session holds raise no event, so NextDeadline asks for a Tick at once to read them.
    if (budget == 0) return true;
    size_t got = 0;
    if (tls_) {
      tls::Want want = tls::Want::kNothing;
      Result<size_t> r = tls_->Read(buf, sizeof buf, &want);
      if (!r.ok()) {
        Lost(
            r.err.Is(ErrorKind::kEndOfStream) ? "connection closed by the server" : r.err.message(),
            now);
        return false;
      }
      if (r.value == 0) {
        if (want == tls::Want::kWrite) tlsWant_ = want;
        return true;
      }
      got = r.value;
    } else {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) {
        Lost("read: " + ErrnoText(errno), now);
        return false;
      }
      if (n == 0) {
        Lost("connection closed by the server", now);
        return false;
      }
      got = static_cast<size_t>(n);
    }
    budget -= std::min(budget, got);
    ops.clear();
    Error err = parser_.Feed(std::string_view(buf, got), &ops);
    for (Op& op : ops) {
      if (!HandleOp(op, now) || gen != generation_) return false;
      // A plain link turning to TLS after the INFO: what follows is the handshake's.
      if (tls_ && phase_ == Phase::kTlsHandshake) return true;
    }
    if (err) {
      Lost(err.message(), now);
      return false;
    }
  }
  return false;
}

bool Client::HandleOp(Op& op, Clock::time_point now) {
  switch (op.kind) {
    case OpKind::kInfo: {
      if (Error err = HandleInfo(op.text)) {
        Lost(err.message(), now);
        return false;
      }
      if (phase_ != Phase::kAwaitInfo) return true;
      if (useTls_) {
        Result<std::unique_ptr<tls::AsyncClientConn>> t = tls::AsyncClientConn::Start(
            fd_, opts_.servers[serverIndex_ % opts_.servers.size()].host, opts_.tls);
        if (!t.ok()) {
          Lost(t.err.message(), now);
          return false;
        }
        tls_ = std::move(t.value);
        phase_ = Phase::kTlsHandshake;
        DriveTls(now);
        return phase_ != Phase::kNone;
      }
      SendConnect(now);
      return true;
    }
    case OpKind::kPing:
      Queue("PONG\r\n", now);
      return true;
    case OpKind::kPong:
      if (phase_ == Phase::kAwaitPong) {
        Connected(now);
      } else {
        pingsOut_ = 0;
      }
      return true;
    case OpKind::kOk:
      return true;
    case OpKind::kErr:
      if (phase_ == Phase::kConnected && StartsWithNoCase(op.text, "permissions violation")) {
        if (onServerError_) onServerError_(op.text);
        return true;
      }
      Lost("server: " + op.text, now);
      return false;
    case OpKind::kMsg: {
      if (phase_ != Phase::kConnected) {
        Lost("protocol: a message before the handshake ended", now);
        return false;
      }
      Message m;
      m.subject = std::move(op.subject);
      m.reply = std::move(op.reply);
      m.headers = std::move(op.headers);
      m.payload = std::move(op.payload);
      m.sid = op.sid;
      Deliver(m);
      return true;
    }
  }
  return true;
}

Error Client::HandleInfo(const std::string& text) {
  Result<std::shared_ptr<json::Document>> doc = json::Document::Parse(text, kMaxInfoValues);
  if (!doc.ok()) return Error("protocol: INFO is not JSON: " + doc.err.message());
  const json::Value& root = doc.value->root();
  if (root.type != json::Type::kObject) return Error("protocol: INFO is not an object");
  size_t maxPayload = kDefaultMaxPayload;
  if (const json::Value* v = root.Find("max_payload"); v != nullptr) {
    uint64_t n = 0;
    if (v->type != json::Type::kNumber || !v->AsUint64(doc.value->text(), &n) || n == 0) {
      return Error("protocol: INFO max_payload is not a positive integer");
    }
    maxPayload = static_cast<size_t>(std::min<uint64_t>(n, opts_.maxPayloadCap));
  }
  if (const json::Value* v = root.Find("tls_required");
      v != nullptr && v->type == json::Type::kBool && v->boolean && phase_ == Phase::kAwaitInfo) {
    useTls_ = true;
  }
  maxPayload_ = maxPayload;
  // A message's body is headers and payload together; its control line is bounded apart.
  parser_.SetMaxPayload(maxPayload);
  return Error();
}

void Client::DriveTls(Clock::time_point now) {
  tls::AsyncClientConn::Step step = tls_->Handshake();
  if (step.err) {
    Lost(step.err.message(), now);
    return;
  }
  tlsWant_ = step.want;
  if (step.want != tls::Want::kNothing) return;
  SendConnect(now);
}

void Client::SendConnect(Clock::time_point now) {
  const ServerUrl& url = opts_.servers[serverIndex_ % opts_.servers.size()];
  json::Writer w;
  w.BeginObject();
  w.Key("verbose");
  w.Bool(false);
  w.Key("pedantic");
  w.Bool(false);
  w.Key("tls_required");
  w.Bool(tls_ != nullptr);
  w.Key("name");
  w.String(opts_.name);
  w.Key("lang");
  w.String("c++");
  w.Key("version");
  w.String("1.0");
  w.Key("protocol");
  w.Int(1);
  w.Key("echo");
  w.Bool(true);
  w.Key("headers");
  w.Bool(true);
  w.Key("no_responders");
  w.Bool(false);
  if (!url.user.empty() && url.hasPassword) {
    w.Key("user");
    w.String(url.user);
    w.Key("pass");
    w.String(url.password);
  } else if (!url.user.empty()) {
    w.Key("auth_token");
    w.String(url.user);
  }
  w.EndObject();
  phase_ = Phase::kAwaitPong;
  phaseDeadline_ = now + opts_.connectTimeout;
  Queue("CONNECT " + w.str() + "\r\nPING\r\n", now);
}

void Client::Connected(Clock::time_point now) {
  phase_ = Phase::kConnected;
  backoff_ = opts_.reconnectWait;
  pingsOut_ = 0;
  nextPing_ = now + opts_.pingInterval;
  uint64_t gen = generation_;
  for (const auto& [sid, sub] : subs_) {
    SendSub(sid, *sub, now);
    if (gen != generation_) return;
  }
  SetState(State::kConnected, Error());
}

void Client::SendSub(uint64_t sid, const Sub& sub, Clock::time_point now) {
  std::string line = "SUB " + sub.subject + " ";
  if (!sub.queue.empty()) line += sub.queue + " ";
  line += std::to_string(sid) + "\r\n";
  Queue(line, now);
}

void Client::Queue(std::string_view bytes, Clock::time_point now) {
  if (fd_ < 0) return;
  out_.append(bytes);
  Flush(now);
}

void Client::Flush(Clock::time_point now) {
  while (fd_ >= 0 && outOff_ < out_.size()) {
    if (phase_ == Phase::kTcpConnecting || phase_ == Phase::kAwaitInfo ||
        phase_ == Phase::kTlsHandshake) {
      return;
    }
    const char* p = out_.data() + outOff_;
    size_t n = out_.size() - outOff_;
    size_t put = 0;
    if (tls_) {
      if (tlsWant_ == tls::Want::kRead) return;
      tls::Want want = tls::Want::kNothing;
      Result<size_t> r = tls_->Write(p, n, &want);
      if (!r.ok()) {
        Lost(
            r.err.Is(ErrorKind::kEndOfStream) ? "connection closed by the server" : r.err.message(),
            now);
        return;
      }
      if (r.value == 0) {
        tlsWant_ = want;
        return;
      }
      tlsWant_ = tls::Want::kNothing;
      put = r.value;
    } else {
      ssize_t s = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (s < 0 && errno == EINTR) continue;
      if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (s < 0) {
        Lost("write: " + ErrnoText(errno), now);
        return;
      }
      put = static_cast<size_t>(s);
    }
    outOff_ += put;
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      if (out_.capacity() > 1 << 20) out_.shrink_to_fit();
    } else if (outOff_ > 64 * 1024 && outOff_ > out_.size() / 2) {
      out_.erase(0, outOff_);
      outOff_ = 0;
    }
  }
}

bool Client::HasBufferedInput() const {
  return tls_ && (phase_ == Phase::kAwaitPong || phase_ == Phase::kConnected) &&
         tlsWant_ == tls::Want::kNothing && tls_->HasBuffered();
}

void Client::Tick(Clock::time_point now) {
  if (HasBufferedInput()) {
    uint64_t gen = generation_;
    ReadAll(now);
    if (gen != generation_) return;
  }
  switch (phase_) {
    case Phase::kTcpConnecting:
      if (now >= phaseDeadline_) {
        lastDialError_ =
            "connect: timed out after " + timeutil::FormatDuration(opts_.connectTimeout);
        ::close(fd_);
        fd_ = -1;
        addrIndex_++;
        TryAddress(now);
      }
      break;
    case Phase::kAwaitInfo:
    case Phase::kTlsHandshake:
    case Phase::kAwaitPong:
      if (now >= phaseDeadline_) {
        Lost("handshake timed out after " + timeutil::FormatDuration(opts_.connectTimeout), now);
      }
      break;
    case Phase::kConnected:
      if (now >= nextPing_) {
        if (pingsOut_ >= opts_.maxPingsOut) {
          Lost("stale connection: " + std::to_string(pingsOut_) + " pings unanswered", now);
          break;
        }
        pingsOut_++;
        nextPing_ = now + opts_.pingInterval;
        Queue("PING\r\n", now);
      }
      break;
    case Phase::kNone:
      if (state_ == State::kReconnectWait && now >= redialAt_) BeginDial(now);
      break;
  }
  std::vector<std::pair<uint64_t, std::shared_ptr<Pending>>> expired;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (now >= it->second->deadline) {
      expired.emplace_back(it->first, it->second);
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, p] : expired) {
    if (p->onDone) {
      p->onDone(Error("nats: request timed out after " + timeutil::FormatDuration(p->timeout) +
                          " with " + std::to_string(p->got) + " replies",
                      ErrorKind::kDeadlineExceeded));
    }
  }
}

}  // namespace hostagent::nats
