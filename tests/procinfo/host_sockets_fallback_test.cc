// The host's socket listing ("socket.list") over damaged sock_diag replies, on the real /proc:
// every case of the damage table leaves the namespace to its text tables with the same sockets
// as the text tables alone give, and only a reply out of place is logged, once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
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

class HostSocketsFallbackTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(HostSocketsFallbackTest, SameSocketsFromTheTextTables) {
  if (KernelDiagRefused()) GTEST_SKIP() << kDiagRefused;
  TempDir dir("ha_host_fallback");
  const DamageCase& c = GetParam();
  // A child whose sockets need every part, alone in a network namespace of its own, so that
  // nothing else on the machine changes what the two listings see.
  SocketChild child;
  const std::string started = child.Start(SocketSet::kEverything, true, dir.path());
  if (child.refused()) GTEST_SKIP() << "a network namespace of its own is not permitted here";
  ASSERT_EQ(started, "");
  // A process root that holds the child alone.
  const std::string root = dir.path() + "/proc";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const std::string pid = std::to_string(child.pid());
  ASSERT_EQ(::symlink(("/proc/" + pid).c_str(), (root + "/" + pid).c_str()), 0);
  ScopedEnv procRoot("HOST_PROC", root);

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
    EXPECT_EQ(logs.CountStarting("sockets of " + root + "/"), 1u) << logs.Lines()[0];
  } else {
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(SockDiag, HostSocketsFallbackTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostagent::procinfo
