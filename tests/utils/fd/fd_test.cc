/*
 * Checks descriptor ownership and socket timeouts against real kernel descriptors. UniqueFd is
 * moved, released, reset and left to go out of scope while fcntl tells which numbers are still
 * open; the timeout setters are tried on a socket pair and on an invalid descriptor.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "utils/fd/socket_timeout.h"
#include "utils/fd/unique_fd.h"

namespace hostagent::fd {
namespace {

// Holds only while the number is not reused, so no test opens another descriptor between a close
// and this check.
bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhereverItsOwnershipEnds) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.get(), a);
    UniqueFd other(b);
    other = std::move(moved);  // closes b, takes a
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(IsOpen(a));
    int released = other.Release();
    EXPECT_EQ(released, a);
    EXPECT_FALSE(other.valid());
    // Release gave up the number without closing it; Reset takes it back so that the scope's end
    // closes it.
    other.Reset(released);
  }
  EXPECT_FALSE(IsOpen(a));
}

TEST(UniqueFd, ClosingKeepsTheErrnoOfTheFailureThatEndedItsScope) {
  {
    UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);
}

TEST(SocketTimeout, AReceiveAndASendEachEndAtTheirBound) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  using namespace std::chrono_literals;
  ASSERT_TRUE(SetReceiveTimeout(a.get(), 50ms));
  ASSERT_TRUE(SetSendTimeout(a.get(), 1500us));
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(a.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_GE(tv.tv_usec, 1000);  // the kernel keeps it in its own ticks

  const auto start = std::chrono::steady_clock::now();
  char c;
  // The peer stays open and silent: had it been closed, recv would return 0 at once instead of
  // timing out.
  EXPECT_EQ(::recv(a.get(), &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Far above 50 ms, so a busy machine does not fail the test but a receive without a timeout
  // does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  EXPECT_FALSE(SetReceiveTimeout(-1, 1s));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace hostagent::fd
