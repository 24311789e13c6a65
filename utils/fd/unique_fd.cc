#include "utils/fd/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace hostagent::fd {

void UniqueFd::Reset(int fd) {
  // close(2) releases the descriptor even when it reports an error, so it is never retried;
  // errno is kept, so that an owner going out of scope on a failed call leaves its reason.
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

}  // namespace hostagent::fd
