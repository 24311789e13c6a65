// The dial: the server's addresses looked up and tried in turn, the TCP connect, and the end
// of a link with the redial it schedules.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tools/hostctl/nats/client.h"
#include "tools/hostctl/nats/random.h"
#include "utils/ip/keepalive.h"
#include "utils/ip/lookup.h"

namespace hostagent::nats {

// Clears what belongs to one link and leaves state_, subs_ and requests_ to the caller. Calling it
// again is harmless, as fd_ is then -1. Unsent output is thrown away because the rest of a
// half-sent message would be garbage at the start of the next link.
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
  std::string port = std::to_string(url.port);
  Result<addrinfo*> found = ip::LookupTCP(url.host.c_str(), port.c_str());
  if (!found.ok()) {
    Lost("dial: lookup " + url.host + ": " + found.err.message(), now);
    return;
  }
  addrinfo* list = found.value;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Address a;
    const auto* p = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    // Copied because the list is freed below, while a connect still under way may need the
    // remaining addresses later.
    a.bytes.assign(p, p + ai->ai_addrlen);
    a.family = ai->ai_family;
    addrs_.push_back(std::move(a));
  }
  freeaddrinfo(list);
  TryAddress(now);
}

void Client::TryAddress(Clock::time_point now) {
  // Goes on from addrIndex_, not from 0, so addresses that have already failed are not tried again
  // in this dial.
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
    // The connect goes on in the background. Each address that gets here has a full connectTimeout
    // of its own.
    if (errno == EINPROGRESS) {
      phase_ = Phase::kTcpConnecting;
      phaseDeadline_ = now + opts_.connectTimeout;
      return;
    }
    lastDialError_ = "connect: " + ErrnoText(errno);
    ::close(fd_);
    // Otherwise CloseSocket, reached through Lost, would close the same number a second time.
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
  // A new allowance for the handshake; time spent on the TCP connect doesn't count against it.
  phaseDeadline_ = now + opts_.connectTimeout;
  parser_.Reset();
  parser_.SetMaxPayload(kMaxControlLine);
  generation_++;
}

void Client::Lost(const std::string& why, Clock::time_point now) {
  // Both this and the address must be read first: CloseSocket resets phase_, and serverIndex_
  // moves on below.
  bool wasConnected = phase_ == Phase::kConnected;
  std::string where = ServerAddress();
  CloseSocket();
  generation_++;
  if (state_ == State::kClosed) return;
  Error err("nats: " + where + ": " + why);
  FailRequests(Error("nats: connection lost: " + why, ErrorKind::kConnClosed));
  if (state_ == State::kClosed) return;  // a done handler closed the client
  // Only a link that finished its handshake resets the pause, so a server that accepts and then
  // drops the connection still meets growing waits.
  if (wasConnected) backoff_ = opts_.reconnectWait;
  auto jitter = std::chrono::milliseconds(
      backoff_.count() > 0 ? static_cast<int64_t>(NextRandom(&jitterState_) %
                                                  static_cast<uint64_t>(backoff_.count() / 4 + 1))
                           : 0);
  // With backoff_ at 250 ms the jitter is 0 to 62 ms (a remainder of 63), so the redial comes
  // after 250 to 312 ms, and the next pause starts from 500.
  redialAt_ = now + backoff_ + jitter;
  backoff_ = std::min(backoff_ * 2, opts_.reconnectMaxWait);
  serverIndex_ = (serverIndex_ + 1) % opts_.servers.size();
  // Comes last, with the redial fully set up, so the handler may call Close() and nothing here
  // undoes it.
  SetState(State::kReconnectWait, err);
}

}  // namespace hostagent::nats
