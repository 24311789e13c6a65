// The console with the real agent: spawned through the library and through the hostctl binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/json/value.h"
#include "pkg/protocol/decode_results.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/hostctl/fake_agent.h"

namespace hostagent::hostctl {
namespace {

using namespace fake;

// The path of the agent's binary, which the build passes in as a macro.
const std::string kAgent = HOSTAGENT_BIN;

std::string HostctlBinary() {
  // Looks for hostctl beside the agent: "/b/hostagent" gives "/b/hostctl". Without a slash rfind
  // returns npos, which plus 1 wraps to 0, and the bare name is left.
  return kAgent.substr(0, kAgent.rfind('/') + 1) + "hostctl";
}

TEST(EndToEnd, PingAndOSInfoFromTheRealAgent) {
  auto listener = ListenLoopback();
  Interrupt interrupt;
  // Each run spawns an agent of its own, which connects to the one listener they all share.
  RunResult ping = RunArgs({"--spawn-agent", kAgent, "ping"}, *listener, interrupt);
  ASSERT_EQ(ping.rc, kExitOK) << ping.err;
  EXPECT_EQ(ping.out.rfind("pong (", 0), 0u) << ping.out;

  RunResult info = RunArgs({"--spawn-agent", kAgent, "--json", "os-info"}, *listener, interrupt);
  ASSERT_EQ(info.rc, kExitOK) << info.err;
  auto doc = json::Document::Parse(info.out);
  ASSERT_TRUE(doc.ok()) << info.out;
  // One line for the one agent, as through a serve: who answered, and the result.
  std::vector<std::string> outer;
  for (const json::Member& m : doc.value->root().members) outer.push_back(m.key);
  // Compares the keys as a list, so their order is part of what is checked, here and for the
  // result below.
  EXPECT_EQ(outer, (std::vector<std::string>{"id", "agent", "address", "result"}));
  ASSERT_NE(doc.value->root().Find("result"), nullptr) << info.out;
  const json::Value& root = *doc.value->root().Find("result");
  std::vector<std::string> keys;
  for (const json::Member& m : root.members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os", "arch", "cpus"}));
  ASSERT_NE(root.Find("os"), nullptr);
  EXPECT_EQ(root.Find("os")->str, "linux");
  int64_t cpus = 0;
  ASSERT_NE(root.Find("cpus"), nullptr);
  EXPECT_TRUE(root.Find("cpus")->AsInt64(doc.value->text(), &cpus));
  EXPECT_GE(cpus, 1);
  // The agent names the machine it was built for; the table shows what it said.
  ASSERT_NE(root.Find("arch"), nullptr);
  // Kept for the table check, where another agent from the same binary must report the same
  // architecture.
  const std::string arch = root.Find("arch")->str;
  EXPECT_FALSE(arch.empty());

  RunResult human = RunArgs({"--spawn-agent", kAgent, "os-info"}, *listener, interrupt);
  ASSERT_EQ(human.rc, kExitOK) << human.err;
  // The leading newline puts "os" after the hostname line, whose text depends on the machine, as
  // does the number after "cpus: ".
  EXPECT_NE(human.out.find("\nos: linux\narch: " + arch + "\ncpus: "), std::string::npos)
      << human.out;
}

TEST(EndToEnd, ScanFindsThisTestWithItsListeningSocket) {
  auto listener = ListenLoopback();
  Interrupt interrupt;
  // RunArgs works inside this process, so the test's own pid leads to a process known to hold the
  // listening socket.
  const std::string pid = std::to_string(getpid());
  RunResult r =
      RunArgs({"--spawn-agent", kAgent, "--json", "scan", "--pid", pid}, *listener, interrupt);
  ASSERT_EQ(r.rc, kExitOK) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');

  auto line = json::Document::Parse(r.out);
  ASSERT_TRUE(line.ok()) << r.out;
  const json::Value* result = line.value->root().Find("result");
  ASSERT_NE(result, nullptr) << r.out;
  const json::Value* procs = result->Find("processes");
  ASSERT_NE(procs, nullptr) << r.out;
  ASSERT_EQ(procs->items.size(), 1u) << r.out;
  int64_t seenPID = 0;
  int64_t created = 0;
  const json::Value& me = procs->items[0];
  // Find gives null for a missing member; testing it first turns that into a failed assertion
  // instead of a crash.
  ASSERT_TRUE(me.Find("pid") && me.Find("pid")->AsInt64(line.value->text(), &seenPID)) << r.out;
  EXPECT_EQ(seenPID, getpid());
  ASSERT_TRUE(me.Find("create_time") &&
              me.Find("create_time")->AsInt64(line.value->text(), &created));
  EXPECT_GT(created, 0);
  // The console's own listening socket lives in this process; the console names its protocol.
  bool listening = false;
  const json::Value* conns = me.Find("connections");
  ASSERT_NE(conns, nullptr) << r.out;
  // One matching connection is enough, as the process may hold other sockets. It has to be TCP, in
  // state LISTEN and on the listener's port, all in the same entry.
  for (const json::Value& c : conns->items) {
    const json::Value* proto = c.Find("proto");
    const json::Value* local = c.Find("localaddr");
    const json::Value* status = c.Find("status");
    int64_t port = 0;
    listening =
        listening || (proto != nullptr && proto->str == "tcp" && local != nullptr &&
                      local->Find("port") != nullptr &&
                      local->Find("port")->AsInt64(line.value->text(), &port) &&
                      port == listener->port() && status != nullptr && status->str == "LISTEN");
  }
  EXPECT_TRUE(listening) << r.out;
}

struct BinaryRun {
  // Stays -1 unless the program exits by itself, so one ended by a signal matches no expected
  // status.
  int status = -1;
  std::string out;
  std::string err;
};

// A missing or empty file gives an empty string, so a program that printed nothing needs no
// special case.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the hostctl binary with `args`, its output captured in files.
BinaryRun RunHostctl(const std::vector<std::string>& args) {
  // Lives until the function returns, so both files are read before the directory goes.
  support::TempDir dir("hostctl_test");
  std::string out = dir.path() + "/out";
  std::string err = dir.path() + "/err";
  std::string bin = HostctlBinary();
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `all`, so that vector must be complete first: growing it
  // later could move them. All of it is built before the fork, which leaves the child only system
  // calls to make.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Either file failing to open or to take the place of descriptor 1 or 2 ends the child with
    // 126, apart from the 127 below.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  BinaryRun r;
  int status = 0;
  // Waits for this very child, so both output files are complete when they are read.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

TEST(EndToEnd, BinarySpawnsTheAgentAndPrintsATable) {
  const std::string pid = std::to_string(getpid());
  // The name is a fragment, so "hostctl_te" selects hostctl_test, the process running this test
  // and the parent of the hostctl it starts.
  BinaryRun r = RunHostctl({"--listen", "127.0.0.1:0", "--spawn-agent", kAgent, "scan", "--pid",
                            pid, "--name", "hostctl_te"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("PID"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SOCKETS"), std::string::npos) << r.out;
  // Pid and name stand side by side, two spaces apart, which ties the name to the right row.
  EXPECT_NE(r.out.find(pid + "  hostctl_test"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("waiting for an agent on 127.0.0.1:"), std::string::npos) << r.err;
}

TEST(EndToEnd, BinaryExitStatuses) {
  BinaryRun help = RunHostctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: "), std::string::npos) << help.out;

  // A bad command line: one line that says what is wrong, then the pointer to the help.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"scan"}, "scan needs a selector: --pid N, --name FRAGMENT or --arg KEYWORD"},
      {{"--frob", "ping"}, "unknown option: --frob"},
      {{"--listen", "localhost", "ping"}, R"(bad listen address "localhost": missing port)"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{}, "no command given"},
  };
  // The whole of standard error is compared, so nothing else may be printed, such as a line about
  // waiting for an agent.
  for (const Case& c : cases) {
    BinaryRun r = RunHostctl(c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hostctl: " + c.error + "\nTry 'hostctl --help'.\n");
  }

  // The command line is good here, so the timeout gives status 1, not the 2 of the cases above.
  BinaryRun timeout = RunHostctl({"--listen", "127.0.0.1:0", "--timeout", "100ms", "ping"});
  EXPECT_EQ(timeout.status, 1);
  EXPECT_NE(timeout.err.find("no agent connected"), std::string::npos) << timeout.err;
}

}  // namespace
}  // namespace hostagent::hostctl
