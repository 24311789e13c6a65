/*
 * Takes one connection per Accept call and turns each errno into an outcome for the event loop. A
 * door that cannot be served is paused by clearing its epoll events while it stays registered, and
 * Resume restores them, so the owner has to call Resume for a paused door to wake the loop again.
 */
#include "tools/hostctl/hub/acceptor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hostagent::hostctl {
namespace {

// Holds one descriptor in reserve; -1 when the open fails, and Resume then tries again.
int OpenSpare() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Errors of a connection that broke before it was taken: the next one may be fine.
bool Transient(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

Acceptor::Acceptor(int epfd) : epfd_(epfd), spareFd_(OpenSpare()) {}

Acceptor::~Acceptor() {
  if (spareFd_ >= 0) close(spareFd_);
}

Acceptor::Outcome Acceptor::Accept(const Door& door, Taken& out, int& err) {
  // accept4 overwrites the length with the address's real size, so it is reset for each call.
  out.peerLen = sizeof out.peer;
  out.fd = accept4(door.fd, reinterpret_cast<sockaddr*>(&out.peer), &out.peerLen,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (out.fd >= 0) return Outcome::kConnection;
  err = errno;
  // EINTR can pass as empty: the doors are watched level-triggered, so a connection still waiting
  // wakes the loop again.
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Outcome::kEmpty;
  if (Transient(err)) return Outcome::kSkipped;
  if (err == EMFILE || err == ENFILE) {
    if (door.shedWhenFull && spareFd_ >= 0) {
      // Take the connection with the spare descriptor and close it, so that it does not wake
      // the loop again and again.
      close(spareFd_);
      int taken = accept4(door.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (taken >= 0) close(taken);
      // Takes the freed descriptor back. If that fails, the next accept that runs out of
      // descriptors pauses the door instead.
      spareFd_ = OpenSpare();
      return Outcome::kShed;
    }
    pause(door);
    return Outcome::kFull;
  }
  pause(door);
  return Outcome::kFailed;
}

void Acceptor::pause(const Door& door) {
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = door.token;
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, door.fd, &ev) != 0) return;
  // Recorded once per descriptor, however often the door is paused before a Resume.
  if (std::none_of(paused_.begin(), paused_.end(), [&](const Door& d) { return d.fd == door.fd; }))
    paused_.push_back(door);
}

void Acceptor::Resume() {
  // Comes before the doors are watched again, so a freed descriptor refills the reserve first.
  if (spareFd_ < 0) spareFd_ = OpenSpare();
  for (const Door& d : paused_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = d.token;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, d.fd, &ev);
  }
  paused_.clear();
}

}  // namespace hostagent::hostctl
