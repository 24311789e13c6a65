// A scan whose rule selects by PID alone lists only the PIDs asked for. Its answer must be the
// full listing's, byte for byte: both are run on the same tree for a table of rules, on fake
// trees and on the real /proc with live children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/client/handler/process/scan_sources.h"
#include "scan_fake.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::handler {
namespace {

using support::FakeProcess;
using support::FakeProcTree;
using testing::RunScan;
using testing::ScanOutcome;

std::string Show(const ScanOutcome& o) {
  if (o.json) return *o.json;
  return "error " + std::to_string(o.code) + " " + o.message;
}

// A fixed host address, and the default listing put back at the end.
class DefaultSources {
 public:
  DefaultSources() : oldIP_(GetLocalIP) {
    GetLocalIP = [] { return Result<std::string>{"10.0.0.5", {}}; };
    GetProcesses = DefaultGetProcesses;
  }
  ~DefaultSources() {
    GetProcesses = DefaultGetProcesses;
    GetLocalIP = oldIP_;
  }
  DefaultSources(const DefaultSources&) = delete;
  DefaultSources& operator=(const DefaultSources&) = delete;

  // The scan as served: the targeted listing when the rule selects by PID alone.
  static ScanOutcome Targeted(const std::string& params) {
    GetProcesses = DefaultGetProcesses;
    return RunScan(params);
  }
  // The same scan over the full listing: a source that is not the default itself is walked
  // whole, whatever the rule.
  static ScanOutcome Full(const std::string& params) {
    GetProcesses = [] { return DefaultGetProcesses(); };
    ScanOutcome out = RunScan(params);
    GetProcesses = DefaultGetProcesses;
    return out;
  }

 private:
  std::function<Result<std::string>()> oldIP_;
};

std::string PidList(const std::vector<int>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

std::string PidsRule(const std::vector<int>& pids) {
  return R"({"rule":{"pids":)" + PidList(pids) + "}}";
}

// n PIDs from `from` down, then the extra ones: a list long enough to be answered from one
// listing of the root rather than by probing each PID.
std::vector<int> LongList(int from, int n, const std::vector<int>& extra) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(from - i);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// PIDs above the largest pid_max the kernel allows (2^22) name no process on any host.
constexpr int kNoProcess = (1 << 22) + 100000;

struct Case {
  const char* name;
  std::string params;
};

// The rules of the equality table, for a tree with processes `live`, a thread `tid` of one of
// them, a process `exited` whose files are gone and a PID `absent` that names nothing. The long
// lists are filled with PIDs from `filler` down.
std::vector<Case> Cases(const std::vector<int>& live, int tid, int exited, int absent, int filler) {
  const int a = live[0], b = live[1], c = live[2];
  return {
      {"one PID", PidsRule({b})},
      {"several PIDs in descending order", PidsRule({c, b, a})},
      {"several PIDs in mixed order", PidsRule({b, c, a})},
      {"duplicates", PidsRule({b, a, b, b, a})},
      {"a thread ID alone", PidsRule({tid})},
      {"a thread ID beside its process", PidsRule({tid, a, b})},
      {"a process that exited between listing and reading", PidsRule({exited, a})},
      {"a PID that names nothing", PidsRule({absent})},
      {"PID 0", PidsRule({0})},
      {"negative PIDs", PidsRule({-1, -2147483647 - 1, a, -a})},
      {"a PID above any pid_max", PidsRule({2147483647, b})},
      {"an empty PID list", PidsRule({})},
      {"no PIDs and no rules", R"({"rule":{}})"},
      {"null params", "null"},
      {"empty lists of both", R"({"rule":{"pids":[],"cmd_line_rules":[]}})"},
      {"PIDs with a rule that matches nothing",
       R"({"rule":{"pids":)" + PidList({c, a}) +
           R"(,"cmd_line_rules":[{"process_name":"no such name"}]}})"},
      {"a long list, answered from one listing",
       PidsRule(LongList(filler, 1200, {tid, exited, absent, 0, -3, c, a}))},
      {"a list of 100000 PIDs", PidsRule(LongList(filler, 100000, {tid, a, a}))},
  };
}

class ScanTargetedFake : public ::testing::Test {
 protected:
  // Processes 7, 20 and 300 (300 named by its arguments alone), 301 a thread of 300, 55 an
  // entry whose files are gone.
  void Build(FakeProcTree& tree) {
    FakeProcess sshd;
    sshd.name = "sshd";
    sshd.cmdline = std::string("/usr/sbin/sshd\0-D\0", 18);
    sshd.startTicks = 12345;
    sshd.residentPages = 77;
    tree.AddProcess(7, sshd);
    tree.AddProcess(20, FakeProcess{});
    FakeProcess java;
    java.name = "java-long-name-x";
    java.cmdline = std::string("/usr/bin/java\0-jar\0app.jar\0", 27);
    java.state = 'R';
    tree.AddProcess(300, java);
    tree.Mkdir("55");
  }
  // The entry of a thread: the listing of a real root never shows it, but it can be examined
  // and its status names its thread group.
  void AddThread(FakeProcTree& tree) {
    FakeProcess java;
    java.name = "java-long-name-x";
    tree.AddProcess(301, java);
    std::string status = support::StatusText("java-long-name-x", 'S', 301);
    status.replace(status.find("Tgid:\t301"), 9, "Tgid:\t300");
    tree.Write("301/status", status);
  }
};

TEST_F(ScanTargetedFake, EqualsTheFullListingForEveryRule) {
  FakeProcTree tree;
  Build(tree);
  DefaultSources sources;
  for (const Case& c : Cases({7, 20, 300}, 301, 55, 4242, 100000)) {
    // The targeted listing sees the thread's entry, as on a real root; the full one lists the
    // root, which would not show it.
    AddThread(tree);
    std::string targeted = Show(DefaultSources::Targeted(c.params));
    tree.Remove("301");
    std::string full = Show(DefaultSources::Full(c.params));
    EXPECT_EQ(targeted, full) << c.name;
  }
  // PIDs beside a rule that selects every process walk the whole listing, as before.
  const std::string every = R"({"rule":{"pids":[20],"cmd_line_rules":[{"process_name":""}]}})";
  EXPECT_EQ(Show(DefaultSources::Targeted(every)), Show(DefaultSources::Full(every)));
  EXPECT_NE(Show(DefaultSources::Targeted(every)).find(R"("pid":300,)"), std::string::npos);

  // The answers themselves: ascending PIDs, each once, no thread.
  AddThread(tree);
  std::string both = Show(DefaultSources::Targeted(PidsRule({301, 300, 7, 300, 55})));
  std::regex pid(R"("pid":(-?\d+))");
  std::string pids;
  for (std::sregex_iterator it(both.begin(), both.end(), pid), end; it != end; ++it) {
    pids += (*it)[1].str() + " ";
  }
  EXPECT_EQ(pids, "7 55 300 ") << both;
}

TEST_F(ScanTargetedFake, RootThatCannotBeListedFailsBothAlike) {
  FakeProcTree tree;
  Build(tree);
  DefaultSources sources;
  ::setenv("HOST_PROC", (tree.proc() + "/missing").c_str(), 1);
  for (const std::string& params :
       {PidsRule({7}), PidsRule({}), PidsRule(LongList(1000, 1000, {}))}) {
    ScanOutcome targeted = DefaultSources::Targeted(params);
    EXPECT_EQ(Show(targeted), Show(DefaultSources::Full(params)));
    EXPECT_EQ(targeted.message, "failed to get processes: open " + tree.proc() +
                                    "/missing: no such file or directory");
  }
}

// Live children of this test: sleepers blocked on a pipe, one of them with a second thread, a
// zombie and the PID of a child already reaped.
class LiveChildren {
 public:
  LiveChildren() {
    int hold[2];
    EXPECT_EQ(::pipe(hold), 0);
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    for (int i = 0; i < 3; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(hold[1]);
        if (i == 0) {
          std::thread([&] {
            pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
            (void)!::write(report[1], &tid, sizeof tid);
            char c;
            (void)!::read(hold[0], &c, 1);
          }).detach();
        }
        char c;
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
      }
      sleepers.push_back(pid);
    }
    ::close(hold[0]);
    hold_ = hold[1];
    EXPECT_EQ(::read(report[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
    ::close(report[0]);
    ::close(report[1]);

    zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    for (int i = 0; i < 500 && !IsZombie(zombie); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped = ::fork();
    if (reaped == 0) ::_exit(0);
    ::waitpid(reaped, nullptr, 0);
  }
  ~LiveChildren() {
    ::close(hold_);
    for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
  }
  LiveChildren(const LiveChildren&) = delete;
  LiveChildren& operator=(const LiveChildren&) = delete;

  std::vector<int> sleepers;
  pid_t tid = 0;
  pid_t zombie = 0;
  pid_t reaped = 0;

 private:
  static bool IsZombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  }
  int hold_ = -1;
};

// The CPU share is an average up to the moment of reading, so it differs between any two scans
// of a live process; everything else must match.
std::string WithoutCpuShare(const std::string& text) {
  return std::regex_replace(text, std::regex(R"("cpu_percent":[^,]*)"), R"("cpu_percent":_)");
}

TEST(ScanTargetedRealProc, EqualsTheFullListingForEveryRule) {
  support::RealProc realProc;
  LiveChildren kids;
  ASSERT_GT(kids.tid, 0);
  ASSERT_NE(kids.tid, kids.sleepers[0]);
  DefaultSources sources;
  // Only this test's children are named, so that nothing else on the host changes an answer.
  for (const Case& c : Cases(kids.sleepers, kids.tid, kids.zombie, kids.reaped, kNoProcess)) {
    std::string targeted = WithoutCpuShare(Show(DefaultSources::Targeted(c.params)));
    std::string full = WithoutCpuShare(Show(DefaultSources::Full(c.params)));
    EXPECT_EQ(targeted, full) << c.name;
  }
  // The thread is not reported; its process, asked for beside it, is, and so is the zombie.
  std::string got = Show(DefaultSources::Targeted(PidsRule({kids.tid, kids.zombie})));
  EXPECT_EQ(got.find("\"pid\":" + std::to_string(kids.tid) + ","), std::string::npos) << got;
  EXPECT_NE(got.find("\"pid\":" + std::to_string(kids.zombie) + ","), std::string::npos) << got;
  EXPECT_NE(got.find(R"("status":"zombie")"), std::string::npos) << got;
}

}  // namespace
}  // namespace hostagent::handler
