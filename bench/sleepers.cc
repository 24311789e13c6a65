/*
 * Grows or shrinks a set of idle forked children, killing and reaping the newest first.
 */
#include "bench/sleepers.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostagent::bench {

std::string Sleepers::Resize(size_t n) {
  while (pids_.size() > n) {
    pid_t pid = pids_.back();
    pids_.pop_back();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const pid_t parent = ::getpid();
  while (pids_.size() < n) {
    pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent ended before prctl took effect, no death signal would come; a changed parent
      // pid reveals that.
      if (::getppid() != parent) ::_exit(0);
      for (;;) ::pause();
    }
    pids_.push_back(pid);
  }
  return "";
}

}  // namespace hostagent::bench
