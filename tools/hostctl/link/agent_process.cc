/*
 * Forks and executes one agent program, then tracks that child until it has been waited for. Start
 * hands out an object only when the exec has not reported an error; CheckRunning polls without
 * blocking, and Stop goes from SIGTERM to SIGKILL. Both keep to the reaped_ flag: once it is set,
 * the pid is neither signalled nor waited for again, since the kernel may have given it to another
 * process.
 */
#include "tools/hostctl/link/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace hostagent::hostctl {

Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(const std::string& path,
                                                          const std::string& serverAddr) {
  Result<std::unique_ptr<AgentProcess>> out;
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::string flag = "-server";
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), flag.data(),
                             const_cast<char*>(serverAddr.c_str()), nullptr};
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    out.err = ErrnoError("pipe", errno);
    return out;
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    out.err = ErrnoError("fork", e);
    return out;
  }
  if (pid == 0) {
    close(report[0]);
    // The console blocks or ignores signals for its own handling; the agent starts clean.
    sigset_t none;
    // A signal mask and ignored signals survive exec, unlike handlers, so both are reset here by
    // hand.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Never outlive a console that dies without stopping the agent.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent, so getppid() differs and the child leaves by
    // itself.
    if (getppid() != parent) _exit(127);
    execv(path.c_str(), argv.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &e, sizeof e);
    _exit(127);
  }
  // While the parent held its own write end open, a successful exec would bring no end of file and
  // the read below would block.
  close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int is the errno of a failed exec, such as ENOENT for a missing path; no object will
  // exist to reap that child, so it is waited for here.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.err = ErrnoError("cannot start the agent " + path, childErr);
    return out;
  }
  out.value.reset(new AgentProcess(pid));
  return out;
}

AgentProcess::~AgentProcess() {
  Stop();
}

void AgentProcess::reaped(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    how_ = "the agent exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    how_ = "the agent was killed by signal " + std::to_string(WTERMSIG(status));
  } else {
    how_ = "the agent ended";
  }
}

Error AgentProcess::CheckRunning() {
  if (!reaped_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) reaped(status);
    // ECHILD means that there is no such child left to wait for, so its exit status cannot be
    // learned.
    if (r < 0 && errno == ECHILD) {
      reaped_ = true;
      how_ = "the agent is gone";
    }
  }
  return reaped_ ? Error(how_) : Error();
}

void AgentProcess::Stop(std::chrono::milliseconds grace) {
  if (reaped_ || CheckRunning()) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CheckRunning()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped(status);
  } else {
    reaped_ = true;
  }
}

}  // namespace hostagent::hostctl
