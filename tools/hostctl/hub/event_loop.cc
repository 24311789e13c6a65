/*
 * Wraps one epoll set, a shared accept loop for listening sockets, and a timestamped log that can
 * hold back repeats. Each registration carries a 64-bit token that returns with its event, so the
 * kernel holds no pointer to a connection. openLoop must succeed before sockets are watched or
 * accepted, as it creates both the set and the acceptor.
 */
#include "tools/hostctl/hub/event_loop.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/errors/error.h"
#include "pkg/text/terminal.h"
#include "pkg/timeutil/local_time.h"

namespace hostagent::hostctl {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogQuiet = 10s;
// Connections taken from one door per wake-up, so a storm of connects cannot starve the
// connections held.
constexpr int kAcceptBatch = 64;

}  // namespace

EventLoop::EventLoop(std::ostream& log) : log_(log) {}

EventLoop::~EventLoop() {
  // The acceptor was given the epoll descriptor, so it goes while that is still open.
  acceptor_.reset();
  if (epfd_ >= 0) close(epfd_);
}

uint64_t EventLoop::Token(Kind kind, uint64_t serial) {
  // Kind kControl (5) with serial 7 gives 0x0500000000000007; the mask keeps a serial out of the
  // kind's byte.
  return (static_cast<uint64_t>(kind) << 56) | (serial & kSerialMask);
}

bool EventLoop::openLoop() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    logLine("cannot serve: " + ErrnoText(errno));
    return false;
  }
  acceptor_ = std::make_unique<Acceptor>(epfd_);
  return true;
}

int EventLoop::waitEvents(epoll_event* events, int max, int timeoutMs) {
  return epoll_wait(epfd_, events, max, timeoutMs);
}

bool EventLoop::watch(int fd, Kind kind, uint64_t serial, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Token(kind, serial);
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::rewatch(int fd, Kind kind, uint64_t serial, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Token(kind, serial);
  return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::setOutput(int fd, Kind kind, uint64_t serial, bool* polling, bool want) {
  if (*polling == want) return;
  // `*polling` changes only on success, so after a failure the next call tries again.
  if (rewatch(fd, kind, serial, EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u))) *polling = want;
}

Door EventLoop::doorOf(int fd, Kind kind, uint64_t index, bool shedWhenFull) const {
  return Door{fd, Token(kind, index), shedWhenFull};
}

void EventLoop::acceptAll(const Door& door, const DoorLines& lines,
                          const std::function<void(Taken&)>& admit) {
  // Skipped and shed connections use up the batch too. Clients left waiting raise the next event,
  // as the door is watched level-triggered.
  for (int i = 0; i < kAcceptBatch; i++) {
    Taken c;
    int err = 0;
    switch (acceptor_->Accept(door, c, err)) {
      case Acceptor::Outcome::kConnection:
        admit(c);
        continue;
      case Acceptor::Outcome::kSkipped:
        continue;
      case Acceptor::Outcome::kShed:
        logLimited(lines.fullKey, lines.full());
        continue;
      case Acceptor::Outcome::kFull:
        logLimited(lines.fullKey, lines.full());
        return;
      case Acceptor::Outcome::kFailed:
        if (!lines.failText.empty()) logLimited(lines.failKey, lines.failText + ErrnoText(err));
        return;
      case Acceptor::Outcome::kEmpty:
        return;
    }
  }
}

void EventLoop::resumeDoors() {
  if (acceptor_) acceptor_->Resume();
}

void EventLoop::forgetDoors() {
  if (acceptor_) acceptor_->Clear();
}

int64_t EventLoop::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void EventLoop::logLine(std::string_view text) {
  // The text can quote a peer, such as an unknown method name, hence Sanitize.
  log_ << timeutil::FormatLocalSeconds(now()) << " " << text::Sanitize(text) << '\n';
  log_.flush();
}

// Lines of one key at 0, 3, 5 and 12 s: the first is written, two are held, and the last goes out
// with "(and 2 more like it before)". Held lines leave `last` alone, so a steady stream still logs
// about every 10 s.
void EventLoop::logLimited(const std::string& key, std::string_view text) {
  const auto t = std::chrono::steady_clock::now();
  auto [it, fresh] = limited_.try_emplace(key);
  Limited& l = it->second;
  if (!fresh && t - l.last < kLogQuiet) {
    l.held++;
    return;
  }
  std::string line(text);
  if (l.held > 0) line += " (and " + std::to_string(l.held) + " more like it before)";
  l.last = t;
  l.held = 0;
  logLine(line);
}

void EventLoop::forgetQuietKeys(std::chrono::steady_clock::time_point t) {
  for (auto it = limited_.begin(); it != limited_.end();) {
    // A key with lines held back stays, or their count would be lost.
    it = (t - it->second.last > kLogQuiet && it->second.held == 0) ? limited_.erase(it) : ++it;
  }
}

}  // namespace hostagent::hostctl
