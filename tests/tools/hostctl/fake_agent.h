// Test fixtures for the console: a fake agent that dials the console over loopback and speaks
// framed JSON-RPC under the test's control, a thread-safe output capture, and a console runner.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"
#include "tools/hostctl/console.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl::fake {

using namespace std::chrono_literals;

// Generous: only a failing test waits this long.
inline constexpr auto kWait = 20s;

inline int DialOrAbort(uint16_t port) {
  int fd = support::DialLoopback(port);
  if (fd < 0) std::abort();
  return fd;
}

// The agent's end of one connection: raw framed writes, decoded reads.
class FakeAgent {
 public:
  explicit FakeAgent(uint16_t port) : fd_(DialOrAbort(port)), stream_(fd_) {}

  bool SendBody(std::string_view body) { return SendRaw(support::Frame(body)); }
  bool SendRaw(std::string_view bytes) { return support::WriteAll(fd_, bytes); }
  // The next message from the console; a request with method "<error>" when the read fails.
  rpc::RPCRequest ReadRequest() {
    Result<rpc::Message> m = stream_.ReadMessage();
    if (!m.ok()) return StandIn("<error: " + m.err.message() + ">");
    if (auto* r = std::get_if<rpc::RPCRequest>(&m.value)) return *r;
    return StandIn("<response>");
  }
  Result<rpc::Message> Read() { return stream_.ReadMessage(); }
  // A notification that stands in for what was not a request.
  static rpc::RPCRequest StandIn(std::string method) {
    rpc::RPCRequest r;
    r.method = std::move(method);
    r.notification = true;
    return r;
  }
  // Waits until the console closes its end.
  void WaitClosed() {
    while (stream_.ReadMessage().ok()) {
    }
  }
  void Close() { stream_.Close(); }

 private:
  int fd_;
  rpc::MessageStream stream_;
};

// An output stream whose text other threads may read while it is written.
class Capture : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Waits until the text contains `part` `times` times; false after kWait.
  bool WaitFor(std::string_view part, int times = 1) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(part) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int Count(std::string_view part) {
    std::string t = Text();
    int n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) n++;
    return n;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += static_cast<char>(c);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct RunResult {
  int rc = -1;
  std::string out;
  std::string err;
};

// Parses `args` and runs the console on `listener`.
inline RunResult RunArgs(const std::vector<std::string>& args, Listener& listener,
                         Interrupt& interrupt, size_t width = 0) {
  RunResult r;
  ParseOutcome p = ParseArgs(args);
  if (p.action != ParseOutcome::Action::kRun) {
    r.err = "parse: " + p.error;
    return r;
  }
  std::ostringstream out;
  std::ostringstream err;
  Output io{out, err, width};
  r.rc = RunConsole(p.options, listener, io, interrupt);
  r.out = out.str();
  r.err = err.str();
  return r;
}

inline std::unique_ptr<Listener> ListenLoopback() {
  auto l = Listener::Listen("127.0.0.1:0");
  if (!l.ok()) std::abort();
  return std::move(l.value);
}

}  // namespace hostagent::hostctl::fake
