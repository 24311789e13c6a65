#include "cli/client/handler/os/os_info.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/json/encodable.h"

namespace hostagent::handler {
namespace {

using Source = std::function<std::optional<std::string>()>;

// A source with a fixed answer; nullopt plays a read that failed. The value is captured by copy,
// so the source may outlive the argument.
Source Gives(std::optional<std::string> v) {
  return [v] { return v; };
}

TEST(HostnameTest, NodeNameOrFileOrEmpty) {
  const std::string n63(63, 'a');
  // Linux node names hold at most 64 bytes, so one of that length may have been cut. The file is
  // then preferred, and here gives 65 bytes.
  const std::string n64(64, 'b');
  struct {
    const char* name;
    std::optional<std::string> node;
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {"short node name", "web-1", "ignored\n", "web-1"},
      {"63 bytes", n63, "ignored\n", n63},
      {"64 bytes: the file holds the full name", n64, n64 + "x\n", n64 + "x"},
      {"empty node name", "", "from-file\n", "from-file"},
      {"uname fails", std::nullopt, "from-file\n", "from-file"},
      {"only one newline dropped", "", "name\n\n", "name\n"},
      {"no trailing newline", "", "name", "name"},
      {"file is a newline only", "", "\n", ""},
      {"empty node, unreadable file", "", std::nullopt, ""},
      {"empty node, empty file", "", "", ""},
      {"both fail", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hostname(Gives(c.node), Gives(c.file)), c.want) << c.name;
  }
}

TEST(HostnameTest, FileIsNotReadWhenTheNodeNameServes) {
  // Counts the calls of the file source, since the returned name alone would not reveal a needless
  // read.
  int reads = 0;
  EXPECT_EQ(Hostname(Gives("host"),
                     [&] {
                       ++reads;
                       return std::optional<std::string>("x");
                     }),
            "host");
  EXPECT_EQ(reads, 0);
}

TEST(HostnameTest, RealSourcesAgreeWithTheSystem) {
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(UnameNodeName(), std::string(u.nodename));
  std::ifstream f("/proc/sys/kernel/hostname");
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(ReadKernelHostname(), want.str());
  std::string name = Hostname();
  // Needs a machine whose hostname is set.
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\n'), std::string::npos);
}

std::string Encode(const rpc::HandlerResult& r) {
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_FALSE(r.rpcError.has_value());
  auto text = json::Marshal(r.result);
  EXPECT_TRUE(text.ok()) << text.err.message();
  return text.value;
}

// The server's name for the machine this test runs on, from the kernel's (or the emulator's)
// machine name: the agent is built for the machine its tests run on, so its answer must match.
std::string MachineArch() {
  utsname u;
  if (uname(&u) != 0) return "uname failed";
  const std::pair<std::string_view, std::string_view> names[] = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"},   {"riscv64", "riscv64"},
      {"s390x", "s390x"},  {"ppc64le", "ppc64le"},
  };
  // An unlisted machine yields a message instead of a name, so the failed comparison says what to
  // add.
  for (const auto& [machine, arch] : names) {
    if (machine == u.machine) return std::string(arch);
  }
  return std::string("no arch name for machine ") + u.machine;
}

TEST(OSInfoHandlerTest, SameAnswerWhateverTheParamsInMemberOrder) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The hostname goes in unescaped, which holds as long as it has no character that JSON must
  // escape.
  const std::string want = "{\"hostname\":\"" + Hostname() + "\",\"os\":\"linux\",\"arch\":\"" +
                           MachineArch() + "\",\"cpus\":" + std::to_string(CPU_COUNT(&set)) + "}";

  // The last value is not even valid JSON: the params must be ignored, not parsed.
  for (std::optional<std::string> params :
       {std::optional<std::string>(), std::optional<std::string>("null"),
        std::optional<std::string>("{\"x\":[1,2]}"), std::optional<std::string>("\"text\""),
        std::optional<std::string>("[")}) {
    rpc::RPCRequest req;
    req.method = "system.os_info";
    req.params = params;
    req.id = rpc::RequestID::Number(1);
    EXPECT_EQ(Encode(HandleGetOSInfo(Context::Background(), nullptr, req)), want)
        << params.value_or("<absent>");
  }
}

// Runs fn in a child process and returns its exit status.
int InChild(const std::function<int()>& fn) {
  // The child leaves through _exit, so it does not run the parent's exit handlers or flush its
  // copied buffers. Only the low eight bits of the result survive, and a child ended by a signal
  // gives -1.
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CPUCountTest, FixedAtStartFromTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int available = CPU_COUNT(&all);
  int first = -1, second = -1;
  // Takes the first two CPUs in the mask: with CPUs 2 and 5 allowed, first is 2 and second is 5.
  // CPU 0 may not be among them.
  for (int c = 0; c < CPU_SETSIZE && second < 0; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    (first < 0 ? first : second) = c;
  }
  ASSERT_GE(first, 0);

  // Confined to one CPU at start: 1, and still 1 after the mask is widened again.
  EXPECT_EQ(InChild([&] {
              cpu_set_t one;
              CPU_ZERO(&one);
              CPU_SET(first, &one);
              if (sched_setaffinity(0, sizeof one, &one) != 0) return 100;
              // Must run while the mask is narrow, as this is the moment that fixes the count. The
              // codes from 100 up tell which step failed.
              InitCPUCount();
              if (sched_setaffinity(0, sizeof all, &all) != 0) return 101;
              // Confirms that the mask really is wide again; otherwise a count of 1 would prove
              // nothing.
              if (CountAffinityCPUs() != available) return 102;
              return static_cast<int>(CPUCount());
            }),
            1);

  if (second < 0) GTEST_SKIP() << "only one CPU available";
  // A second size shows that the count follows the mask and is not simply 1.
  EXPECT_EQ(InChild([&] {
              cpu_set_t two;
              CPU_ZERO(&two);
              CPU_SET(first, &two);
              CPU_SET(second, &two);
              if (sched_setaffinity(0, sizeof two, &two) != 0) return 100;
              InitCPUCount();
              if (sched_setaffinity(0, sizeof all, &all) != 0) return 101;
              return static_cast<int>(CPUCount());
            }),
            2);
}

}  // namespace
}  // namespace hostagent::handler
