/*
 * Finds the host name from two sources in order: the uname node name, then one read of the
 * kernel's hostname file. Both readers are passed in as functions, which keeps the choice between
 * them apart from the system calls.
 */
#include "cli/client/handler/os/hostname.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostagent::handler {
namespace {

constexpr size_t kMaxNodeName = 63;  // a longer name may have been cut by the kernel
constexpr size_t kFileBuffer = 512;
constexpr const char* kHostnameFile = "/proc/sys/kernel/hostname";

}  // namespace

std::optional<std::string> UnameNodeName() {
  utsname u;
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.nodename, ::strnlen(u.nodename, sizeof u.nodename));
}

std::optional<std::string> ReadKernelHostname() {
  int fd = ::open(kHostnameFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[kFileBuffer];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string Hostname(const std::function<std::optional<std::string>()>& nodeName,
                     const std::function<std::optional<std::string>()>& readFile) {
  std::optional<std::string> node = nodeName();
  // Linux node names hold at most 64 bytes, so one of exactly 64 may be cut and goes to the file
  // instead.
  if (node && !node->empty() && node->size() <= kMaxNodeName) return *node;
  std::optional<std::string> text = readFile();
  if (!text || text->empty()) return "";
  std::string name = text->substr(0, kFileBuffer);
  // Only one newline goes: "web1\n\n" gives "web1\n", and a lone "\n" gives "".
  if (name.back() == '\n') name.pop_back();
  return name;
}

std::string Hostname() {
  return Hostname(UnameNodeName, ReadKernelHostname);
}

}  // namespace hostagent::handler
