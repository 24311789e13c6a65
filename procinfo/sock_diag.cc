#include "procinfo/sock_diag.h"

#include <linux/magic.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "procinfo/bounded_read.h"
#include "procinfo/root.h"
#include "utils/fd/socket_timeout.h"
#include "utils/fd/unique_fd.h"

namespace hostagent::procinfo {
namespace {

// How long one receive may wait for the kernel: far beyond any dump, so that only a channel
// that stopped answering ever reaches it.
constexpr std::chrono::seconds kReceiveTimeout{5};
constexpr int kMostForeignDatagrams = 64;

class KernelChannel : public DiagChannel {
 public:
  explicit KernelChannel(int fd) : fd_(fd) {}

  int Send(const uint8_t* data, size_t len) override {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t n = ::sendto(fd_.get(), data, len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                           sizeof kernel);
      if (n >= 0) return static_cast<size_t>(n) == len ? 0 : EMSGSIZE;
      if (errno != EINTR) return errno;
    }
  }

  Received Receive(uint8_t* buf, size_t cap) override {
    // Only the kernel speaks for the namespace: what another socket sent is dropped, up to a
    // bound, so that no sender can keep a receive going.
    for (int dropped = 0; dropped < kMostForeignDatagrams; ++dropped) {
      sockaddr_nl from{};
      socklen_t fromLen = sizeof from;
      // MSG_TRUNC: the datagram's whole length even when it did not fit.
      ssize_t n =
          ::recvfrom(fd_.get(), buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, errno == EAGAIN ? ETIMEDOUT : errno};
      }
      if (fromLen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
      return {static_cast<size_t>(n), 0};
    }
    return {0, EPROTO};
  }

 private:
  fd::UniqueFd fd_;
};

// A sock_diag socket of the calling thread's network namespace; -1 with errno set.
int MakeSocket() {
  fd::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid() || !fd::SetReceiveTimeout(fd.get(), kReceiveTimeout)) return -1;
  return fd.Release();
}

// A sock_diag socket of the namespace held as nsFd, made by a thread that enters it and then
// ends; -1 when the thread cannot be started, the namespace not entered or the socket not made.
int MakeSocketIn(int nsFd) {
  int fd = -1;
  try {
    std::thread maker([&fd, nsFd] {
      if (::setns(nsFd, CLONE_NEWNET) == 0) fd = MakeSocket();
    });
    maker.join();
  } catch (const std::system_error&) {
    return -1;
  }
  return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class KernelSource : public DiagSource {
 public:
  std::unique_ptr<DiagChannel> Open(const std::string& root, int nsFd) override {
    if (nsFd < 0 || !IsOwnProcRoot(root)) return nullptr;
    struct stat target;
    if (::fstat(nsFd, &target) != 0) return nullptr;
    // The namespace of this very thread, which a socket made here belongs to.
    const std::string own =
        JoinPath(root, "self/task", std::to_string(::syscall(SYS_gettid)), "ns/net");
    struct stat mine;
    const bool here = ::stat(own.c_str(), &mine) == 0 && SameFile(mine, target);
    int fd = here ? MakeSocket() : MakeSocketIn(nsFd);
    if (fd < 0) return nullptr;
    return std::make_unique<KernelChannel>(fd);
  }
};

}  // namespace

std::shared_ptr<DiagSource> KernelDiagSource() {
  return std::make_shared<KernelSource>();
}

bool IsOwnProcRoot(const std::string& root) {
  struct statfs fs;
  if (::statfs(root.c_str(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  char buf[32];
  const std::string self = JoinPath(root, "self");
  ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  return std::string_view(buf, static_cast<size_t>(n)) == std::to_string(::getpid());
}

DiagOutcome RunDiagQuery(DiagChannel& channel, DiagPart part, uint32_t inode, uint32_t seq,
                         std::vector<uint8_t>& buffer, DiagSink& sink) {
  DiagOutcome out;
  buffer.resize(kDiagBufferSize);
  uint8_t request[kDiagRequestMax];
  const size_t len = BuildDiagRequest(part, seq, inode, request);
  if (int err = channel.Send(request, len); err != 0) {
    out.progress.error = err;
    out.progress.why = "request not sent";
    return out;
  }
  size_t total = 0;
  for (;;) {
    DiagChannel::Received got = channel.Receive(buffer.data(), buffer.size());
    if (got.error != 0) {
      out.progress.error = got.error;
      out.progress.why = "reply not received";
      return out;
    }
    if (got.length > buffer.size()) {
      out.progress.why = "datagram larger than its buffer";
      return out;
    }
    total += got.length;
    if (total > kTableMax) {
      out.progress.why = "reply larger than a table may be";
      return out;
    }
    out.end = ParseDiagDatagram(buffer.data(), got.length, part, seq, inode, out.progress, sink);
    if (out.end != DiagEnd::kMore) return out;
  }
}

}  // namespace hostagent::procinfo
