// The agent binary run as a child process: its command line, its link to a loopback server, and
// how it ends on SIGINT and SIGTERM. The server side is the plain-socket loopback server and
// hand-written frames of tests/support, so nothing of the agent's own RPC code is on both ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/loopback.h"

namespace hostagent::agent {
namespace {

using support::LoopbackServer;
using support::UnusedPort;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBin = HOSTAGENT_BIN;

std::string Usage() {
  return "Usage of " + kBin +
         ":\n"
         "  -server string\n"
         "    \taddress of the server (default \"localhost:7071\")\n";
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "YYYY/MM/DD HH:MM:SS message": digits where the shape has D, then a non-empty message.
bool IsLogLine(const std::string& line) {
  const std::string shape = "DDDD/DD/DD DD:DD:DD ";
  if (line.size() <= shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    bool ok = shape[i] == 'D' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The digits between `prefix` and `suffix` when `text` is exactly prefix, digits, suffix.
std::optional<std::string> DigitsBetween(const std::string& text, const std::string& prefix,
                                         const std::string& suffix) {
  if (text.size() <= prefix.size() + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return digits;
}

// The agent as a child process with its standard error in a pipe.
class AgentChild {
 public:
  // Runs `prefix` (a launcher such as taskset, may be empty), then the agent with `args`.
  explicit AgentChild(const std::vector<std::string>& args,
                      const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(kBin);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(fds[1]);
    errFd_ = fds[0];
  }

  ~AgentChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) close(errFd_);
  }

  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  bool Started() const { return pid_ > 0 && errFd_ >= 0; }
  pid_t Pid() const { return pid_; }
  Clock::time_point StartedAt() const { return started_; }
  void Signal(int sig) { kill(pid_, sig); }

  // Everything the agent wrote to standard error so far.
  const std::string& Stderr() {
    Drain(0);
    return err_;
  }

  // Waits until a line of standard error contains `fragment`.
  bool WaitForLog(const std::string& fragment, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (err_.find(fragment) == std::string::npos) {
      if (Clock::now() >= deadline || !Drain(MillisLeft(deadline))) {
        return err_.find(fragment) != std::string::npos;
      }
    }
    return true;
  }

  // The raw wait status once the agent has exited, or nothing if it still runs after `timeout`.
  std::optional<int> WaitExit(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!reaped_) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      if (!Drain(10)) usleep(10 * 1000);
    }
    while (Drain(1000)) {
    }
    return status_;
  }

 private:
  // Reads what standard error holds, waiting up to `waitMs`; false at end of file or timeout.
  bool Drain(int waitMs) {
    if (errFd_ < 0 || errEof_) return false;
    pollfd p{errFd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(errFd_, buf, sizeof buf);
    if (n <= 0) {
      errEof_ = true;
      return false;
    }
    err_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  bool errEof_ = false;
  std::string err_;
  bool reaped_ = false;
  int status_ = 0;
  Clock::time_point started_;
};

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The server's end of one agent connection, framing by hand.
class ServerConn {
 public:
  explicit ServerConn(int fd) : fd_(fd) {}
  ~ServerConn() {
    if (fd_ >= 0) close(fd_);
  }
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  bool Ok() const { return fd_ >= 0; }

  bool Send(const std::string& body) { return support::WriteAll(fd_, support::Frame(body)); }

  struct Frame {
    std::string raw;   // header block and body, as received
    std::string body;  // the JSON text
  };

  // The next frame, or nothing at end of stream, on a malformed header or after `timeout`.
  std::optional<Frame> Read(Clock::duration timeout) {
    auto raw = support::ReadFrame(fd_, std::chrono::duration_cast<milliseconds>(timeout));
    if (!raw) return std::nullopt;
    return Frame{*raw, support::BodyOf(*raw)};
  }

  // The first frame within `timeout` (one bound for all of them: a peer that keeps sending
  // cannot stretch it) whose body holds `fragment`, or that is not a heartbeat when `fragment` is
  // empty; the frames before it are dropped.
  std::optional<Frame> ReadUntil(std::string_view fragment, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto f = Read(deadline - Clock::now());
      if (!f) return f;
      const bool wanted = fragment.empty()
                              ? f->body.find("\"method\":\"system.heartbeat\"") == std::string::npos
                              : f->body.find(fragment) != std::string::npos;
      if (wanted) return f;
    }
    return std::nullopt;
  }

  // The next frame that is not a heartbeat.
  std::optional<Frame> ReadSkippingHeartbeats(Clock::duration timeout) {
    return ReadUntil("", timeout);
  }

  // True once the agent has closed its end, whatever frames come first.
  bool WaitEof(Clock::duration timeout) {
    return support::DrainsToEnd(fd_, std::chrono::duration_cast<milliseconds>(timeout));
  }

 private:
  int fd_;
};

TEST(AgentProcessCommandLine, BadOrHelpOptionsEndTheProcessBeforeAnyLogLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // empty: the usage text alone
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-server"}, 2, "flag needs an argument: -server"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    AgentChild agent(c.args);
    ASSERT_TRUE(agent.Started());
    EXPECT_TRUE(ExitedWith(agent.WaitExit(seconds(20)), c.status));
    std::string want = c.firstLine.empty() ? Usage() : c.firstLine + "\n" + Usage();
    EXPECT_EQ(agent.Stderr(), want);
  }
}

TEST(AgentProcessCommandLine, HelpMakesNoConnectionAttempt) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  AgentChild agent({"-server", server.Address(), "-h"});
  ASSERT_TRUE(agent.Started());
  EXPECT_TRUE(ExitedWith(agent.WaitExit(seconds(20)), 0));
  // The agent is gone, so any connection it made would already wait in the backlog.
  EXPECT_EQ(server.Accept(milliseconds(0)), -1);
  EXPECT_EQ(agent.Stderr(), Usage());
}

TEST(AgentProcessLink, AnswersPingByteExactAndSendsHeartbeats) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  AgentChild agent({"-server", server.Address()});
  ASSERT_TRUE(agent.Started());
  ServerConn conn(server.Accept(seconds(20)));
  ASSERT_TRUE(conn.Ok());

  ASSERT_TRUE(conn.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  auto reply = conn.ReadSkippingHeartbeats(seconds(20));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw,
            "Content-Length: 40\r\n\r\n{\"id\":1,\"result\":\"pong\",\"jsonrpc\":\"2.0\"}");

  // Within the 15 s that the check below allows, whatever else the agent sends.
  std::optional<ServerConn::Frame> beat = conn.ReadUntil("system.heartbeat", seconds(15));
  ASSERT_TRUE(beat) << "no heartbeat within 15 s";
  // The first beat comes one interval (5 s) after start; the slack covers a loaded machine.
  auto after = std::chrono::duration_cast<milliseconds>(Clock::now() - agent.StartedAt());
  EXPECT_GT(after, seconds(3));
  EXPECT_LT(after, seconds(15));
  auto stamp = DigitsBetween(
      beat->body, R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":)",
      R"(,"client_id":"cli-client-1","load":0}})");
  ASSERT_TRUE(stamp) << beat->body;
  EXPECT_LT(std::llabs(std::stoll(*stamp) - static_cast<long long>(time(nullptr))), 15);
  EXPECT_EQ(beat->raw.rfind("Content-Length: " + std::to_string(beat->body.size()) + "\r\n\r\n", 0),
            0u);

  EXPECT_TRUE(agent.WaitForLog("Sending heartbeat...", seconds(5)));
  for (const auto& line : Lines(agent.Stderr())) EXPECT_TRUE(IsLogLine(line)) << line;
}

TEST(AgentProcessLink, ReportsTheCpusItWasStartedOn) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) first++;
  ASSERT_LT(first, CPU_SETSIZE);

  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  AgentChild agent({"-server", server.Address()}, {"taskset", "-c", std::to_string(first)});
  ASSERT_TRUE(agent.Started());
  ServerConn conn(server.Accept(seconds(20)));
  ASSERT_TRUE(conn.Ok()) << agent.Stderr();

  ASSERT_TRUE(conn.Send(R"({"jsonrpc":"2.0","id":2,"method":"system.os_info"})"));
  auto reply = conn.ReadSkippingHeartbeats(seconds(20));
  ASSERT_TRUE(reply);
  // The CPU count is the one member that the pinning decides.
  const std::string& body = reply->body;
  EXPECT_TRUE(body.starts_with(R"({"id":2,"result":{"hostname":")")) << body;
  EXPECT_NE(body.find(R"(","os":"linux","arch":")"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with(R"(","cpus":1},"jsonrpc":"2.0"})")) << body;
}

TEST(AgentProcessShutdown, SigintWhileConnectedClosesTheLinkAndExitsZero) {
  LoopbackServer server;
  ASSERT_TRUE(server.ok());
  AgentChild agent({"-server", server.Address()});
  ASSERT_TRUE(agent.Started());
  ServerConn conn(server.Accept(seconds(20)));
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  ASSERT_TRUE(conn.ReadSkippingHeartbeats(seconds(20)));

  agent.Signal(SIGINT);
  EXPECT_TRUE(conn.WaitEof(seconds(20)));
  EXPECT_TRUE(ExitedWith(agent.WaitExit(seconds(20)), 0));

  auto lines = Lines(agent.Stderr());
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(IsLogLine(line)) << line;
  EXPECT_NE(agent.Stderr().find("Connecting to server at " + server.Address() + "..."),
            std::string::npos);
  EXPECT_NE(agent.Stderr().find("Connected to server"), std::string::npos);
  // The client may still log the closed link after this line.
  EXPECT_NE(agent.Stderr().find(" Shutting down...\n"), std::string::npos);
}

TEST(AgentProcessShutdown, SignalWhileServerUnreachableExitsAtOnce) {
  const struct {
    const char* name;
    std::vector<int> signals;
  } cases[] = {
      {"SIGTERM alone", {SIGTERM}},
      {"SIGINT alone", {SIGINT}},
      // A second signal during shutdown changes nothing.
      {"SIGTERM then SIGINT", {SIGTERM, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentChild agent({"-server", "127.0.0.1:" + std::to_string(UnusedPort())});
    ASSERT_TRUE(agent.Started());
    // After this line the agent sleeps 5 s before its next dial.
    ASSERT_TRUE(agent.WaitForLog("Retrying in 5s...", seconds(20))) << agent.Stderr();

    auto sent = Clock::now();
    for (int sig : c.signals) agent.Signal(sig);
    auto status = agent.WaitExit(seconds(20));
    // Well below the 5 s pause: the signal cut the sleep short.
    EXPECT_LT(Clock::now() - sent, seconds(2));
    EXPECT_TRUE(ExitedWith(status, 0));
    auto lines = Lines(agent.Stderr());
    for (const auto& line : lines) EXPECT_TRUE(IsLogLine(line)) << line;
    EXPECT_NE(agent.Stderr().find("Shutting down..."), std::string::npos);
  }
}

}  // namespace
}  // namespace hostagent::agent
