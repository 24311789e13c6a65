// The host's socket listing ("socket.list") over sock_diag, on the real /proc: the names of
// Unix-domain sockets as the kernel holds them, and damaged replies, each of which leaves the
// namespace to its text tables with the same sockets as the text tables alone give (only a reply
// out of place is logged, once).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "procinfo/host_sockets.h"
#include "procinfo/sock_diag.h"
#include "tests/procinfo/diag_damage.h"
#include "tests/procinfo/diag_fixture.h"
#include "tests/procinfo/host_socket_show.h"
#include "tests/procinfo/live_sockets.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace hostagent::procinfo {
namespace {

using support::LogCapture;
using support::ScopedEnv;
using support::TempDir;
using testing::DamageCase;
using testing::DamagedSource;
using testing::kDamageCases;
using testing::kDiagRefused;
using testing::KernelDiagRefused;
using testing::ShowAll;
using testing::SocketChild;
using testing::SocketSet;

// The kernel's channels for a process root of links into /proc (sock_diag is opened for the
// real process root only, which the links lead to).
struct ThroughRealProc : DiagSource {
  std::unique_ptr<DiagChannel> Open(const std::string&, int nsFd) override {
    return kernel->Open("/proc", nsFd);
  }
  std::shared_ptr<DiagSource> kernel = KernelDiagSource();
};

// The sockets as the text tables can hold them: a Unix-domain name ends at its first newline
// there, where sock_diag gives it whole.
std::vector<std::string> AsText(HostSockets all) {
  for (HostSocket& s : all.sockets) s.path = s.path.substr(0, s.path.find('\n'));
  return ShowAll(all);
}

// A child holding every kind of socket, alone in a network namespace of its own (so that nothing
// else on the machine changes what a listing sees), and a process root that holds it alone.
class ChildAlone {
 public:
  // "" once it runs, else what failed; refused() when a namespace of its own is not permitted.
  std::string Start() {
    const std::string started = child_.Start(SocketSet::kEverything, true, dir_.path());
    if (!started.empty()) return started;
    const std::string pid = std::to_string(child_.pid());
    if (::mkdir(root().c_str(), 0755) != 0 ||
        ::symlink(("/proc/" + pid).c_str(), (root() + "/" + pid).c_str()) != 0) {
      return "cannot make the process root " + root();
    }
    env_.emplace("HOST_PROC", root());
    return "";
  }
  bool refused() const { return child_.refused(); }
  pid_t pid() const { return child_.pid(); }
  std::string root() const { return dir_.path() + "/proc"; }

 private:
  TempDir dir_{"ha_host_diag"};
  SocketChild child_;
  std::optional<ScopedEnv> env_;
};

TEST(HostSocketsDiagTest, UnixDomainNamesAsTheKernelHoldsThem) {
  if (KernelDiagRefused()) GTEST_SKIP() << kDiagRefused;
  ChildAlone child;
  const std::string started = child.Start();
  if (child.refused()) GTEST_SKIP() << "a network namespace of its own is not permitted here";
  ASSERT_EQ(started, "");
  LogCapture logs;
  Result<HostSockets> listed = ListHostSockets(
      [](const std::string& path, const LineFn&) -> FileFailure {
        ADD_FAILURE() << "text table read: " << path;
        return {};
      },
      std::make_shared<ThroughRealProc>());
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  std::set<std::string> names;
  for (const HostSocket& s : listed.value.sockets) {
    if (s.kind == TableKind::kUnix) names.insert(s.path);
  }
  // Abstract names start with "@", a NUL inside one shows as "@"; a file name is whole, its
  // newline too.
  const std::string pid = std::to_string(child.pid());
  for (const std::string& name : {"@ha-abs-" + pid, "@ha-nul-" + pid + "@tail", "@ha blank " + pid,
                                  "@ha-nl-" + pid + "\nrest", std::string("")}) {
    EXPECT_EQ(names.count(name), 1u) << "[" << name << "]";
  }
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.ends_with("/new\nline.sock"); }),
            1);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
}

class HostSocketsFallbackTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(HostSocketsFallbackTest, SameSocketsFromTheTextTables) {
  if (KernelDiagRefused()) GTEST_SKIP() << kDiagRefused;
  const DamageCase& c = GetParam();
  ChildAlone child;
  const std::string started = child.Start();
  if (child.refused()) GTEST_SKIP() << "a network namespace of its own is not permitted here";
  ASSERT_EQ(started, "");

  int reads = 0;
  TableReader counting = [&reads](const std::string& path, const LineFn& onLine) {
    ++reads;
    return DefaultTableReader()(path, onLine);
  };
  LogCapture logs;
  Result<HostSockets> listed =
      ListHostSockets(counting, DamagedSource(c, std::make_shared<ThroughRealProc>()));
  Result<HostSockets> text = ListHostSockets(DefaultTableReader(), nullptr);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  ASSERT_TRUE(text.ok()) << text.err.message();
  EXPECT_EQ(listed.value.skipped, std::vector<std::string>{});
  ASSERT_FALSE(text.value.sockets.empty());
  EXPECT_EQ(AsText(listed.value), ShowAll(text.value));
  EXPECT_EQ(reads > 0, c.text) << reads << " text tables read";
  if (c.broken) {
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.CountStarting("sockets of " + child.root() + "/"), 1u) << logs.Lines()[0];
  } else {
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(SockDiag, HostSocketsFallbackTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostagent::procinfo
