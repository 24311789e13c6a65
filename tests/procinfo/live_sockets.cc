/*
 * Forks a child that opens a chosen set of sockets and then sleeps, so that a test can list them
 * through /proc while they stay open. Start forks and blocks on a pipe; the child moves to a new
 * network namespace if asked, opens the sockets and writes one int: 0 when ready, a positive errno
 * when unshare failed, or -1 followed by a text saying what failed. The helpers leave finished
 * sockets open, since a socket stays listed only while the child holds it. Stop kills and reaps
 * the child.
 */
#include "tests/procinfo/live_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace hostagent::procinfo::testing {
namespace {

// Everything below runs in the forked child. A failure is reported as one short text.
struct Failed {
  // Must stay shorter than the 200-byte buffer in Start, which takes the text in a single read.
  char text[160] = {};
};

// Returns false so that a caller can report and leave in one statement. It reads errno, so it must
// run before another call changes it.
bool Fail(Failed& f, const char* what) {
  std::snprintf(f.text, sizeof f.text, "%s: %s", what, std::strerror(errno));
  return false;
}

bool LoopbackUp(Failed& f) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return Fail(f, "socket for ioctl");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first because SIOCSIFFLAGS replaces the whole set; IFF_UP is then
  // added to them.
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return Fail(f, "SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return Fail(f, "SIOCSIFFLAGS lo");
  ::close(fd);
  return true;
}

// A socket bound to text:0 of its family (port chosen by the kernel); -1 on failure.
int Bound(int family, int type, const char* text, int v6only = -1) {
  int fd = ::socket(family, type, 0);
  if (fd < 0) return -1;
  // v6only of -1 keeps the system's default, 0 makes an IPv6 socket take IPv4 as well, 1 limits it
  // to IPv6. It has to be set before bind.
  if (v6only >= 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Listener(int family, const char* text, int backlog, int v6only = -1) {
  int fd = Bound(family, SOCK_STREAM, text, v6only);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects a new socket of `family` to where `to` listens, reached at address text.
int ConnectTo(int family, int to, const char* text, bool wait = true) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(to, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  // Only the port comes from the listener, since its own address may be a wildcard or of the other
  // family. It is already in network byte order and is copied unchanged.
  uint16_t port = ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
  sockaddr_storage dst{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&dst);
    a->sin_family = AF_INET;
    a->sin_port = port;
    ::inet_pton(AF_INET, text, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&dst);
    a->sin6_family = AF_INET6;
    a->sin6_port = port;
    ::inet_pton(AF_INET6, text, &a->sin6_addr);
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  // Without wait, a handshake still under way (EINPROGRESS) counts as success and the socket is
  // returned in SYN_SENT.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0 &&
      (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int TcpState(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // The -1 for a failed query equals no TCP state, so ReachesState just goes on polling.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// Waits (at most 2 s) until fd is in `state`.
bool ReachesState(int fd, int state) {
  // 200 tries with 10 ms between them give the 2 s.
  for (int i = 0; i < 200; ++i) {
    if (TcpState(fd) == state) return true;
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// nameLen counts every byte of the name: the closing NUL of a file path, or the leading NUL of an
// abstract name. It must not exceed sun_path.
bool UnixBound(int type, const char* name, size_t nameLen, bool listens, Failed& f) {
  int fd = ::socket(AF_UNIX, type, 0);
  if (fd < 0) return Fail(f, "unix socket");
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::memcpy(u.sun_path, name, nameLen);
  // The exact length matters for abstract names, where each byte counts: passing the whole struct
  // would make the trailing zeros part of the name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nameLen);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&u), len) != 0) return Fail(f, "unix bind");
  if (listens && ::listen(fd, 4) != 0) return Fail(f, "unix listen");
  return true;
}

bool FilePath(const char* dir, const char* file, char* out, size_t cap) {
  int n = std::snprintf(out, cap, "%s/%s", dir, file);
  // snprintf returns the length it wanted, so n equal to cap already means a cut path. With a cap
  // of 108, the longest path that passes has 107 characters.
  return n > 0 && static_cast<size_t>(n) < cap;
}

bool OpenHolder(Failed& f) {
  if (Listener(AF_INET, "127.0.0.1", 4) < 0) return Fail(f, "tcp listener");
  if (Bound(AF_INET, SOCK_DGRAM, "127.0.0.1") < 0) return Fail(f, "udp");
  char name[64];
  // The text starts at name + 1 to leave room for the NUL that marks an abstract name. With pid
  // 1234, n is 14 and the bound length 15, with no closing NUL. The pid keeps holders in one
  // network namespace from colliding.
  int n = std::snprintf(name + 1, sizeof name - 1, "ha-holder-%d", static_cast<int>(::getpid()));
  name[0] = '\0';
  return UnixBound(SOCK_STREAM, name, static_cast<size_t>(n) + 1, true, f);
}

bool OpenInet4(Failed& f) {
  if (Listener(AF_INET, "0.0.0.0", 8) < 0) return Fail(f, "tcp listener 0.0.0.0");
  // The kernel completes handshakes into the backlog before accept is called, so this one thread
  // can connect first and accept afterwards without blocking.
  int lst = Listener(AF_INET, "127.0.0.1", 8);
  if (lst < 0) return Fail(f, "tcp listener 127.0.0.1");
  // ESTABLISHED on both ends.
  if (ConnectTo(AF_INET, lst, "127.0.0.1") < 0 || ::accept(lst, nullptr, nullptr) < 0) {
    return Fail(f, "tcp connection");
  }
  // FIN_WAIT2 on the end that shut its sending side, CLOSE_WAIT on the other.
  int closer = ConnectTo(AF_INET, lst, "127.0.0.1");
  // The earlier connection has already been accepted, so this accept returns the other end of
  // closer.
  int waiter = closer < 0 ? -1 : ::accept(lst, nullptr, nullptr);
  if (waiter < 0 || ::shutdown(closer, SHUT_WR) != 0) return Fail(f, "tcp half-closed");
  // The FIN and its acknowledgement arrive asynchronously, so both ends are polled before the
  // child reports ready. The states then last, because closer is only shut down, not closed, and
  // waiter never closes.
  if (!ReachesState(waiter, TCP_CLOSE_WAIT) || !ReachesState(closer, TCP_FIN_WAIT2)) {
    return Fail(f, "CLOSE_WAIT and FIN_WAIT2 not reached");
  }
  // SYN_SENT: a listener with no room left drops a second handshake.
  int full = Listener(AF_INET, "127.0.0.1", 0);
  // On Linux a backlog of 0 still admits one connection, so this blocking connect succeeds and
  // fills the queue.
  if (full < 0 || ConnectTo(AF_INET, full, "127.0.0.1") < 0) return Fail(f, "tcp queue filled");
  // This one must not block: its handshake gets no answer, and a waiting connect would hold up the
  // child and, with it, Start.
  if (ConnectTo(AF_INET, full, "127.0.0.1", false) < 0) return Fail(f, "tcp syn");
  // Listed nowhere: a TCP socket never bound, a UDP socket never bound.
  if (::socket(AF_INET, SOCK_STREAM, 0) < 0 || ::socket(AF_INET, SOCK_DGRAM, 0) < 0) {
    return Fail(f, "unbound sockets");
  }
  int udp = Bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  if (udp < 0 || Bound(AF_INET, SOCK_DGRAM, "0.0.0.0") < 0) return Fail(f, "udp");
  int peer = Bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  sockaddr_in to{};
  socklen_t len = sizeof to;
  // Connecting a UDP socket sends nothing; it records the peer, which makes the tables show it as
  // ESTABLISHED. The port was chosen by the kernel, hence getsockname.
  if (peer < 0 || ::getsockname(udp, reinterpret_cast<sockaddr*>(&to), &len) != 0 ||
      ::connect(peer, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    return Fail(f, "udp connected");
  }
  return true;
}

// IPv6, where the host has it; nothing when ::1 cannot be bound.
bool OpenInet6(Failed& f) {
  int lst = Listener(AF_INET6, "::1", 8);
  if (lst < 0) return true;
  if (ConnectTo(AF_INET6, lst, "::1") < 0 || ::accept(lst, nullptr, nullptr) < 0) {
    return Fail(f, "tcp6 connection");
  }
  // v6only is given as 0 here, so that the listener is dual-stack whatever the system's default
  // is.
  int dual = Listener(AF_INET6, "::", 8, 0);
  if (dual < 0) return Fail(f, "tcp6 dual-stack listener");
  // Reached over IPv4: the accepted socket holds IPv4-mapped addresses.
  if (ConnectTo(AF_INET, dual, "127.0.0.1") < 0 || ::accept(dual, nullptr, nullptr) < 0) {
    return Fail(f, "tcp6 mapped connection");
  }
  if (Listener(AF_INET6, "::", 8, 1) < 0) return Fail(f, "tcp6 v6-only listener");
  if (Bound(AF_INET6, SOCK_DGRAM, "::1") < 0 || Bound(AF_INET6, SOCK_DGRAM, "::", 0) < 0) {
    return Fail(f, "udp6");
  }
  return true;
}

bool OpenUnix(const char* dir, Failed& f) {
  char path[108];
  // bind creates each file and fails if it exists, so dir must not still hold these names from an
  // earlier child.
  for (const char* file : {"s.sock", "with space.sock", "new\nline.sock"}) {
    if (!FilePath(dir, file, path, sizeof path)) return Fail(f, "path too long");
    if (!UnixBound(SOCK_STREAM, path, std::strlen(path) + 1, true, f)) return false;
  }
  if (!FilePath(dir, "d.sock", path, sizeof path)) return Fail(f, "path too long");
  if (!UnixBound(SOCK_DGRAM, path, std::strlen(path) + 1, false, f)) return false;

  const int pid = static_cast<int>(::getpid());
  char name[96];
  const char* shapes[] = {"ha-abs-%d", "ha-nul-%d\0tail", "ha blank %d", "ha-nl-%d\nrest"};
  // Extra bytes to append per shape. snprintf stops at the NUL inside the second format, so its
  // tail has to be copied in separately: 5 bytes, the NUL and "tail".
  const size_t tails[] = {0, 5, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    name[0] = '\0';
    int n = std::snprintf(name + 1, sizeof name - 1, shapes[i], pid);
    // For the second shape and pid 1234, n is 11 and len 12; the tail then goes over snprintf's
    // closing NUL and makes len 17.
    size_t len = static_cast<size_t>(n) + 1;
    if (tails[i] != 0) {
      std::memcpy(name + len, "\0tail", tails[i]);  // a NUL inside the name
      len += tails[i];
    }
    if (!UnixBound(SOCK_STREAM, name, len, true, f)) return false;
  }
  // An automatic name: bound with the family alone.
  int autoFd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  if (autoFd < 0 || ::bind(autoFd, reinterpret_cast<sockaddr*>(&u), sizeof(sa_family_t)) != 0) {
    return Fail(f, "unix autobind");
  }
  int pair[2];
  for (int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
    // Both ends stay open and unnamed after pair is overwritten by the next round.
    if (::socketpair(AF_UNIX, type, 0, pair) != 0) return Fail(f, "socketpair");
  }
  // A client of the first file listener, and the accepted end that shares the listener's name;
  // the listener once more under another descriptor.
  if (!FilePath(dir, "s.sock", path, sizeof path)) return Fail(f, "path too long");
  int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // u still has its family set from the automatic bind. A file name ends at its NUL, so connect
  // can be given the full struct size, unlike for an abstract name.
  std::memcpy(u.sun_path, path, std::strlen(path) + 1);
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
    return Fail(f, "unix connect");
  }
  return true;
}

bool OpenEverything(const char* dir, Failed& f) {
  // Stops at the first failure, so f keeps the text of the step that failed.
  return OpenInet4(f) && OpenInet6(f) && OpenUnix(dir, f);
}

[[noreturn]] void RunChild(SocketSet set, bool ownNetns, const char* dir, int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Failed f;
  bool ok = true;
  if (ownNetns) {
    // Has to come before any socket is opened, because a socket belongs to the network namespace
    // it was created in.
    if (::unshare(CLONE_NEWNET) != 0) {
      int err = errno;
      (void)!::write(report, &err, sizeof err);
      ::_exit(1);
    }
    ok = LoopbackUp(f);
  }
  if (ok) ok = set == SocketSet::kHolder ? OpenHolder(f) : OpenEverything(dir, f);
  int status = ok ? 0 : -1;
  // The status goes first because Start reads it before deciding whether a text follows.
  if (::write(report, &status, sizeof status) != sizeof status) ::_exit(1);
  if (!ok) (void)!::write(report, f.text, std::strlen(f.text));
  ::close(report);
  // Keeps the sockets open until a signal kills the child; the loop covers a pause that returns
  // after a handled signal.
  for (;;) ::pause();
}

}  // namespace

std::string SocketChild::Start(SocketSet set, bool ownNetns, const std::string& dir) {
  // One object holds one child at a time, so a repeated Start ends the earlier one first.
  Stop();
  refused_ = false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    // Never returns, so the forked copy cannot run on into the test's own code.
    RunChild(set, ownNetns, dir.c_str(), fds[1]);
  }
  ::close(fds[1]);
  int status = 0;
  // Blocks until the child reports. The parent's write end is closed by now, so a child that dies
  // early gives end of file and a short read instead of a hang.
  ssize_t got = ::read(fds[0], &status, sizeof status);
  char text[200] = {};
  ssize_t more = status < 0 ? ::read(fds[0], text, sizeof text - 1) : 0;
  ::close(fds[0]);
  if (got != sizeof status) return "the child ended before it was ready";
  if (status > 0) {
    // Only EPERM counts as refused, which lets tests skip; any other error of unshare is just a
    // failure.
    refused_ = status == EPERM;
    return std::string("unshare: ") + std::strerror(status);
  }
  if (status < 0) return std::string(text, more > 0 ? static_cast<size_t>(more) : 0);
  return {};
}

void SocketChild::Stop() {
  // The guard also protects the kill below: pid 0 would signal the whole process group and -1
  // every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Compares device and inode of each thread's ns/net, which together identify a namespace. False
// also results when /proc cannot be read.
bool ThreadsInOwnNamespace() {
  struct stat mine {};
  if (::stat("/proc/self/ns/net", &mine) != 0) return false;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool same = true;
  while (const dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + ent->d_name + "/ns/net";
    struct stat st {};
    // A thread that ended after readdir listed it fails the stat and is passed over.
    if (::stat(path.c_str(), &st) == 0 && (st.st_dev != mine.st_dev || st.st_ino != mine.st_ino)) {
      same = false;
    }
  }
  ::closedir(dir);
  return same;
}

}  // namespace hostagent::procinfo::testing
