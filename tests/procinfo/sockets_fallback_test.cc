// The text tables as the fallback of sock_diag, on the real /proc: a reply that is refused, or
// cut, oversized, garbled or failing part-way, leaves the namespace to its text tables with the
// same entries; only a reply out of place is logged, once. A change that the kernel flags is
// read again; unknown attributes change nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "procinfo/sock_diag.h"
#include "procinfo/socket_scanner.h"
#include "tests/procinfo/diag_damage.h"
#include "tests/procinfo/diag_fixture.h"
#include "tests/procinfo/live_sockets.h"
#include "tests/procinfo/socket_fixture.h"
#include "tests/support/fake_proc_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace hostagent::procinfo {
namespace {

using support::LogCapture;
using support::RealProc;
using support::TempDir;
using testing::DamageCase;
using testing::DamagedSource;
using testing::kDamageCases;
using testing::kDiagRefused;
using testing::KernelDiagRefused;
using testing::Show;
using testing::SocketChild;
using testing::SocketSet;

class SocketFallbackTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(SocketFallbackTest, SameEntriesFromTheTextTables) {
  if (KernelDiagRefused()) GTEST_SKIP() << kDiagRefused;
  RealProc real;
  TempDir dir("ha_fallback");
  const DamageCase& c = GetParam();
  // One child whose sockets need every part, and one that a lookup serves.
  SocketChild everything, holder;
  ASSERT_EQ(everything.Start(SocketSet::kEverything, false, dir.path()), "");
  ASSERT_EQ(holder.Start(SocketSet::kHolder, false, dir.path()), "");

  int reads = 0;
  TableReader real_reader = DefaultTableReader();
  TableReader counting = [&](const std::string& path, const LineFn& onLine) {
    ++reads;
    return real_reader(path, onLine);
  };
  std::shared_ptr<DiagSource> source = DamagedSource(c, KernelDiagSource());

  LogCapture logs;
  SocketScanner scanner(counting, source);
  SocketScanner text(DefaultTableReader(), nullptr);
  for (pid_t pid : {holder.pid(), everything.pid(), holder.pid()}) {
    auto listed = scanner.List(pid);
    ASSERT_TRUE(listed.ok()) << listed.err.message();
    EXPECT_EQ(Show(listed.value), Show(text.List(pid).value)) << "pid " << pid;
  }
  EXPECT_EQ(reads > 0, c.text) << reads << " text tables read";
  if (c.broken) {
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.CountStarting("sockets of /proc/"), 1u) << logs.Lines()[0];
  } else {
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(SockDiag, SocketFallbackTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostagent::procinfo
