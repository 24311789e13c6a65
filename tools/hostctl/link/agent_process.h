// An agent started by the console for a one-command run, and stopped again afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/error.h"

namespace hostagent::hostctl {

class AgentProcess {
 public:
  // Runs `path` (no shell, no PATH search) with the arguments -server `serverAddr`. Fails when
  // the program cannot be executed.
  static Result<std::unique_ptr<AgentProcess>> Start(const std::string& path,
                                                     const std::string& serverAddr);
  // Stops the agent if it still runs.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // No error while the agent runs; once it has ended, an error saying how.
  Error CheckRunning();
  // Sends SIGTERM, waits up to `grace` for the agent to end, then kills it; always reaps it.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  void reaped(int status);

  pid_t pid_;
  bool reaped_ = false;
  std::string how_;  // how it ended, once reaped
};

}  // namespace hostagent::hostctl
