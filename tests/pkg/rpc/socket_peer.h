// Test helpers shared by the RPC tests: a socket pair whose one end plays the peer (framed reads
// and writes on that end are in tests/support/frames.h), and a wait for a condition.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/wait.h"

namespace hostagent::rpc::testing {

using namespace std::chrono_literals;

// A connected pair: `agent` is handed to the code under test, `peer` is driven by the test.
class SocketPair {
 public:
  explicit SocketPair(int type = SOCK_STREAM) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    agent_ = fds[0];
    peer_ = fds[1];
  }
  ~SocketPair() {
    if (agent_ >= 0) ::close(agent_);
    if (peer_ >= 0) ::close(peer_);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  // Gives up ownership of the agent's end (the stream closes it).
  int TakeAgent() {
    int fd = agent_;
    agent_ = -1;
    return fd;
  }
  int peer() const { return peer_; }
  void ClosePeer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

 private:
  int agent_ = -1;
  int peer_ = -1;
};

// Polls `cond` until it holds or the wait runs out.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = support::kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace hostagent::rpc::testing
