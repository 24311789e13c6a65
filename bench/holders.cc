/*
 * Forks children that hold sockets open, so the parent can keep a known number of live sockets
 * without owning them. A child inherits the write end of a pipe, sets up its sockets, writes a
 * one-byte report and pauses until killed, while the parent blocks on the read end until the
 * reports are in. The connection pair adds one step: the peer first sends its port, which the
 * parent passes to the holder it forks next. The parent must close its own write ends before
 * reading, or a dead child would never show up as end of file.
 */
#include "bench/holders.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostagent::bench {
namespace {

// Port 0 lets the kernel pick a free port, so many children can bind at once without clashing.
bool BindLoopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void HoldSockets(int readyFd, pid_t parent, unsigned long serial) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, in which case no death signal would come; a
  // changed parent PID reveals that.
  if (::getppid() != parent) ::_exit(0);
  char ok = 'r';
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  if (tcp < 0 || !BindLoopback(tcp) || ::listen(tcp, 4) != 0) ok = 't';
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (udp < 0 || !BindLoopback(udp)) ok = 'u';
  int ux = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract name: a leading NUL, then text; nothing appears in the file system.
  int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "hostagent-bench-%d-%lu",
                          static_cast<int>(parent), serial);
  // The length decides where an abstract name ends, so it must cover only the bytes written. With
  // parent 1234 and serial 5 the text has 22 characters, giving 2 + 1 + 22 = 25 rather than the
  // full structure size.
  socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  if (ux < 0 || ::bind(ux, reinterpret_cast<const sockaddr*>(&addr), alen) != 0 ||
      ::listen(ux, 4) != 0) {
    ok = 'x';
  }
  while (::write(readyFd, &ok, 1) < 0 && errno == EINTR) {
  }
  ::close(readyFd);
  for (;;) ::pause();
}

void Report(int fd, char c) {
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// The peer: accepts n connections on a listener of 127.0.0.1, whose port it reports first.
[[noreturn]] void AcceptConnections(int readyFd, size_t n) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  RaiseFileLimit();
  int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (lst < 0 || !BindLoopback(lst) || ::listen(lst, 4096) != 0 ||
      ::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::_exit(1);
  }
  // Kept in network byte order all the way through the pipe, so MakeConnections stores it without
  // htons.
  uint16_t port = addr.sin_port;
  if (::write(readyFd, &port, sizeof port) != sizeof port) ::_exit(1);
  // The accepted descriptors are not stored: they stay open because the process does. An
  // interrupted accept leaves i unchanged and is retried.
  for (size_t i = 0; i < n;) {
    if (::accept(lst, nullptr, nullptr) >= 0) {
      ++i;
    } else if (errno != EINTR) {
      Report(readyFd, 'a');
      ::_exit(1);
    }
  }
  ::close(lst);
  Report(readyFd, 'r');
  ::close(readyFd);
  for (;;) ::pause();
}

// The holder: makes n connections to the peer's port.
[[noreturn]] void MakeConnections(int readyFd, size_t n, uint16_t port) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  RaiseFileLimit();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = port;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      Report(readyFd, 'c');
      ::_exit(1);
    }
  }
  Report(readyFd, 'r');
  ::close(readyFd);
  for (;;) ::pause();
}

// Reads one byte; 0 when the writer ended without one.
char ReadReport(int fd) {
  char c = 0;
  ssize_t r;
  while ((r = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  return r == 1 ? c : 0;
}

}  // namespace

// Any earlier pair is stopped first, and a failure after the pipes exist stops whatever was
// forked, so an error leaves no children behind.
std::string ConnectionHolder::Start(size_t n) {
  Stop();
  int peerPipe[2], holderPipe[2];
  if (::pipe2(peerPipe, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  if (::pipe2(holderPipe, O_CLOEXEC) != 0) {
    ::close(peerPipe[0]);
    ::close(peerPipe[1]);
    return std::string("pipe: ") + std::strerror(errno);
  }
  std::string err;
  peer_ = ::fork();
  if (peer_ == 0) {
    ::close(peerPipe[0]);
    AcceptConnections(peerPipe[1], n);
  }
  ::close(peerPipe[1]);
  uint16_t port = 0;
  if (peer_ < 0) {
    err = std::string("fork: ") + std::strerror(errno);
  } else if (::read(peerPipe[0], &port, sizeof port) != sizeof port) {
    err = "the peer could not listen";
  } else {
    holder_ = ::fork();
    if (holder_ == 0) {
      ::close(holderPipe[0]);
      MakeConnections(holderPipe[1], n, port);
    }
    if (holder_ < 0) err = std::string("fork: ") + std::strerror(errno);
  }
  ::close(holderPipe[1]);
  // Each read waits for its child to finish all n connections. A child that exits early closes its
  // write end, so ReadReport returns 0 instead of hanging.
  if (err.empty() && ReadReport(holderPipe[0]) != 'r') err = "the holder could not connect";
  if (err.empty() && ReadReport(peerPipe[0]) != 'r') err = "the peer could not accept";
  ::close(peerPipe[0]);
  ::close(holderPipe[0]);
  if (!err.empty()) Stop();
  return err;
}

void ConnectionHolder::Stop() {
  for (pid_t* pid : {&holder_, &peer_}) {
    // Skipping -1 matters beyond saving a call: kill with PID -1 would signal every process the
    // user may signal.
    if (*pid <= 0) continue;
    ::kill(*pid, SIGKILL);
    // Reaping the child avoids a zombie and means its sockets are closed when Stop returns.
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *pid = -1;
  }
}

// Shrinking removes the newest children first and waits for each. Growing forks all the missing
// ones before reading any report, so they set up in parallel.
std::string SocketHolders::Resize(size_t n) {
  while (pids_.size() > n) {
    pid_t pid = pids_.back();
    pids_.pop_back();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pids_.size() == n) return {};

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t self = ::getpid();
  std::string err;
  size_t started = 0;
  while (pids_.size() < n) {
    pid_t pid = ::fork();
    if (pid < 0) {
      err = std::string("fork: ") + std::strerror(errno);
      break;
    }
    if (pid == 0) {
      ::close(pipeFds[0]);
      HoldSockets(pipeFds[1], self, serial_);
    }
    // Advanced only in the parent and never reset, so a child started after a shrink does not
    // reuse an earlier name.
    ++serial_;
    ++started;
    pids_.push_back(pid);
  }
  ::close(pipeFds[1]);
  for (size_t i = 0; i < started; ++i) {
    char c = 0;
    ssize_t r = ::read(pipeFds[0], &c, 1);
    if (r < 0 && errno == EINTR) {
      // At i = 0 this wraps to the largest size_t and the loop's increment brings it back to 0, so
      // the interrupted read is repeated.
      --i;
      continue;
    }
    if (r != 1) {
      if (err.empty()) err = "a child ended before it was ready";
      break;
    }
    // Reading goes on after a failure report, keeping the first error; that child stays alive and
    // in pids_.
    if (c != 'r' && err.empty()) err = std::string("a child could not create its sockets: ") + c;
  }
  ::close(pipeFds[0]);
  return err;
}

unsigned long RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<unsigned long>(lim.rlim_cur);
}

bool ParseCount(int argc, char** argv, const char* tool, unsigned long least, unsigned long most,
                unsigned long* n) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s N\n", tool);
    return false;
  }
  char* end = nullptr;
  *n = std::strtoul(argv[1], &end, 10);
  // Refuses text without digits, trailing characters such as "12x", and values out of range. By
  // then n has already been overwritten.
  if (end == argv[1] || *end != '\0' || *n < least || *n > most) {
    std::fprintf(stderr, "%s: bad count %s\n", tool, argv[1]);
    return false;
  }
  return true;
}

void WaitForStdinClose() {
  char buf[256];
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EINTR)) return;
  }
}

}  // namespace hostagent::bench
