// Test helpers shared by the RPC tests: a socket pair whose one end plays the peer, framed
// reads and writes on that end, and a capture of the logger's lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"

namespace hostagent::rpc::testing {

using namespace std::chrono_literals;

// Generous: the tests run on a loaded machine, and only a failing test ever waits this long.
inline constexpr std::chrono::milliseconds kWait = 10s;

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

inline std::string Frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// One byte, or nullopt on end of stream, error or timeout.
inline std::optional<char> ReadByte(int fd, std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd, timeout)) return std::nullopt;
  char c;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  return c;
}

// Reads one whole frame exactly as it arrived: the header block up to the empty line, then as
// many bytes as its Content-Length names. Byte by byte, so nothing after the frame is consumed.
inline std::optional<std::string> ReadFrame(int fd, std::chrono::milliseconds timeout = kWait) {
  std::string frame;
  size_t length = 0;
  std::string line;
  for (;;) {
    auto c = ReadByte(fd, timeout);
    if (!c) return std::nullopt;
    frame += *c;
    line += *c;
    if (*c != '\n') continue;
    if (line == "\r\n") break;
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
    line.clear();
  }
  std::string body(length, '\0');
  size_t got = 0;
  while (got < length) {
    if (!WaitReadable(fd, timeout)) return std::nullopt;
    ssize_t n = ::read(fd, body.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return frame + body;
}

// The body of the next frame.
inline std::optional<std::string> ReadBody(int fd, std::chrono::milliseconds timeout = kWait) {
  auto frame = ReadFrame(fd, timeout);
  if (!frame) return std::nullopt;
  return frame->substr(frame->find("\r\n\r\n") + 4);
}

// True when the other end closed (or shut down) the socket with no byte left unread.
inline bool ReadsEndOfStream(int fd, std::chrono::milliseconds timeout = kWait) {
  if (!WaitReadable(fd, timeout)) return false;
  char c;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// Collects every logger line (time stamp removed) while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      raw_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { logger::SetSinkForTest(nullptr); }

  // The messages: each line without its "YYYY/MM/DD HH:MM:SS " stamp and final newline.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : raw_) out.push_back(Strip(l));
    return out;
  }
  std::vector<std::string> RawLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
  }
  // Waits until at least `n` lines were written.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raw_.size() >= n; });
  }

 private:
  static std::string Strip(const std::string& l) {
    std::string s = l.size() >= 20 ? l.substr(20) : l;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> raw_;
};

// Polls `cond` until it holds or the wait runs out.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace hostagent::rpc::testing
