/*
 * Speaks the Content-Length framing over a raw descriptor that the caller keeps and closes. Each
 * reading call turns its timeout into one deadline, and ReadSome waits only for what is left of it
 * before each read, so a slow trickle of bytes does not restart the clock. Writing has no deadline
 * and needs a socket, because it uses send.
 */
#include "tests/support/frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace hostagent::support {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as a wait without end.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Up to `size` bytes once `fd` is readable before `deadline`: the count, 0 at end of stream,
// -1 on error or when the deadline passes.
ssize_t ReadSome(int fd, char* buf, size_t size, Clock::time_point deadline) {
  // With no time left, poll still looks once, so bytes that have already arrived are read even
  // after the deadline.
  if (!WaitReadable(fd, Left(deadline))) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The value of the Content-Length header line `line` ("Content-Length: 12\r\n").
std::optional<size_t> ContentLength(const std::string& line) {
  static const std::string kName = "Content-Length: ";
  if (line.rfind(kName, 0) != 0) return std::nullopt;
  const char* digits = line.c_str() + kName.size();
  char* end = nullptr;
  // On overflow strtoull returns its largest value and reports the error only through errno, which
  // must therefore be cleared first.
  errno = 0;
  unsigned long long n = std::strtoull(digits, &end, 10);
  if (end == digits || errno != 0) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

std::string Frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, and so a false result, instead of a SIGPIPE
    // that would kill the test process. A short send is resumed from the first unsent byte.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    // Hang-up and error count as readable too; the read that follows tells them apart.
    return r > 0;
  }
}

std::optional<std::string> ReadFrame(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string frame;
  std::optional<size_t> length;
  std::string line;
  for (;;) {
    char c;
    if (ReadSome(fd, &c, 1, deadline) != 1) return std::nullopt;
    frame += c;
    line += c;
    if (c != '\n') continue;
    if (line == "\r\n") break;
    // Other headers are skipped. For "Content-Length: 2\r\n\r\n{}" the first line sets 2, the bare
    // "\r\n" ends the loop, and two body bytes remain.
    if (auto n = ContentLength(line)) length = n;
    line.clear();
  }
  if (!length) return std::nullopt;
  std::string body(*length, '\0');
  size_t got = 0;
  while (got < *length) {
    ssize_t n = ReadSome(fd, body.data() + got, *length - got, deadline);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return frame + body;
}

std::string BodyOf(const std::string& frame) {
  // The first blank line ends the header, so blank lines inside the body survive. The frame must
  // contain one.
  return frame.substr(frame.find("\r\n\r\n") + 4);
}

std::optional<std::string> ReadBody(int fd, std::chrono::milliseconds timeout) {
  auto frame = ReadFrame(fd, timeout);
  if (!frame) return std::nullopt;
  return BodyOf(*frame);
}

bool ReadsEndOfStream(int fd, std::chrono::milliseconds timeout) {
  char c;
  // A waiting byte gives 1 and a timeout gives -1, so both are false; that byte is consumed.
  return ReadSome(fd, &c, 1, Clock::now() + timeout) == 0;
}

bool DrainsToEnd(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    ssize_t n = ReadSome(fd, chunk, sizeof chunk, deadline);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

}  // namespace hostagent::support
