// The link to one server at a time once dialled: what it waits for, reading and writing on
// readiness (through the TLS session when there is one), and the timers.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pkg/timeutil/duration.h"
#include "tools/hostctl/nats/client.h"

namespace hostagent::nats {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Most read in one readiness event, so that a busy link leaves the loop's other work its turn.
constexpr size_t kReadBudget = 1 << 20;

}  // namespace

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
