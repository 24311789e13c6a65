// The socket listing's two sources on the real /proc: what sock_diag gives equals what the text
// tables give, entry for entry and in the same order, for live children holding every kind of
// socket, in this process's network namespace and in namespaces of their own; and sock_diag
// is what served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "procinfo/sock_diag.h"
#include "procinfo/socket_scanner.h"
#include "procinfo/sockets.h"
#include "tests/procinfo/diag_fixture.h"
#include "tests/procinfo/live_sockets.h"
#include "tests/procinfo/socket_fixture.h"
#include "tests/support/fake_proc_tree.h"
#include "tests/support/temp_dir.h"

namespace hostagent::procinfo {
namespace {

using support::RealProc;
using support::TempDir;
using testing::kDiagRefused;
using testing::KernelDiagRefused;
using testing::RelaySource;
using testing::Show;
using testing::SocketChild;
using testing::SocketSet;

// A text table reader that counts the tables it reads.
struct CountingReader {
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  TableReader Reader() const {
    auto n = reads;
    TableReader real = DefaultTableReader();
    return [n, real](const std::string& path, const LineFn& onLine) {
      ++*n;
      return real(path, onLine);
    };
  }
};

std::vector<std::string> TextListing(int32_t pid) {
  SocketScanner text(DefaultTableReader(), nullptr);
  auto r = text.List(pid);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return Show(r.value);
}

std::set<std::string> Statuses(const std::vector<SocketEntry>& entries) {
  std::set<std::string> out;
  for (const SocketEntry& e : entries) out.insert(e.Status);
  return out;
}

struct Placement {
  const char* name;
  SocketSet set;
  bool ownNetns;
};

void PrintTo(const Placement& p, std::ostream* os) {
  *os << p.name;
}

const Placement kPlacements[] = {
    {"HolderHere", SocketSet::kHolder, false},
    {"EverythingHere", SocketSet::kEverything, false},
    {"HolderInItsOwnNamespace", SocketSet::kHolder, true},
    {"EverythingInItsOwnNamespace", SocketSet::kEverything, true},
};

class SocketSourcesTest : public ::testing::TestWithParam<Placement> {};

// One process on its own, as a one-PID scan lists it: each source afresh.
TEST_P(SocketSourcesTest, OneProcessGivesTheSameEntries) {
  if (KernelDiagRefused()) GTEST_SKIP() << kDiagRefused;
  RealProc real;
  TempDir dir("ha_sources");
  SocketChild child;
  std::string err = child.Start(GetParam().set, GetParam().ownNetns, dir.path());
  if (child.refused()) GTEST_SKIP() << "a network namespace of its own is not permitted here";
  ASSERT_EQ(err, "");

  CountingReader counter;
  auto relay = std::make_shared<RelaySource>(KernelDiagSource());
  SocketScanner diag(counter.Reader(), relay);
  auto listed = diag.List(child.pid());
  ASSERT_TRUE(listed.ok()) << listed.err.message();

  EXPECT_EQ(Show(listed.value), TextListing(child.pid()));
  EXPECT_EQ(Show(listed.value), Show(ListProcessSockets(child.pid()).value));
  // As a scan by PID lists it: only this process's sockets kept.
  SocketScanner only(counter.Reader(), KernelDiagSource());
  only.ListOnly({child.pid()});
  auto kept = only.List(child.pid());
  ASSERT_TRUE(kept.ok()) << kept.err.message();
  EXPECT_EQ(Show(kept.value), Show(listed.value));
  EXPECT_EQ(*counter.reads, 0) << "the text tables were read: sock_diag did not serve";
  EXPECT_GE(relay->opened, 1);
  EXPECT_TRUE(testing::ThreadsInOwnNamespace());

  std::set<std::string> statuses = Statuses(listed.value);
  if (GetParam().set == SocketSet::kHolder) {
    EXPECT_EQ(listed.value.size(), 3u);
    // Listener, UDP socket and one Unix-domain socket: no walk of the connection hash, and the
    // Unix-domain socket looked up by its inode rather than dumped with all the others.
    EXPECT_EQ(relay->Count(DiagPart::kTcpOther), 0u);
    EXPECT_EQ(relay->Count(DiagPart::kUnix), 0u);
    EXPECT_GE(relay->Count(DiagPart::kUnixInode), 1u);
  } else {
    for (const char* s : {"LISTEN", "ESTABLISHED", "SYN_SENT", "FIN_WAIT2", "CLOSE_WAIT", "NONE"}) {
      EXPECT_TRUE(statuses.contains(s)) << s;
    }
    EXPECT_EQ(relay->Count(DiagPart::kTcpOther), 1u);
    EXPECT_EQ(relay->Count(DiagPart::kUnix), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(RealProc, SocketSourcesTest, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

// Many processes through one scanner, as a full scan lists them: namespaces shared and not,
// parts read by one process and looked up by the next.
TEST(SocketSourcesScanTest, ChildrenAcrossNamespacesGiveTheSameEntries) {
  if (KernelDiagRefused()) GTEST_SKIP() << kDiagRefused;
  RealProc real;
  TempDir dir("ha_sources_scan");
  std::vector<std::unique_ptr<SocketChild>> children;
  bool foreign = true;
  for (const Placement& s : kPlacements) {
    if (s.ownNetns && !foreign) continue;
    auto child = std::make_unique<SocketChild>();
    // File names of their own for each child.
    const std::string own = dir.path() + "/" + s.name;
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    std::string err = child->Start(s.set, s.ownNetns, own);
    if (child->refused()) {
      foreign = false;
      continue;
    }
    ASSERT_EQ(err, "") << s.name;
    children.push_back(std::move(child));
  }
  std::vector<int32_t> pids = {static_cast<int32_t>(getpid())};
  for (const auto& c : children) pids.push_back(c->pid());
  std::sort(pids.begin(), pids.end());

  CountingReader counter;
  auto relay = std::make_shared<RelaySource>(KernelDiagSource());
  SocketScanner diag(counter.Reader(), relay);
  for (int32_t pid : pids) {
    auto listed = diag.List(pid);
    ASSERT_TRUE(listed.ok()) << listed.err.message();
    EXPECT_EQ(Show(listed.value), TextListing(pid)) << "pid " << pid;
  }
  EXPECT_EQ(*counter.reads, 0);
  // Each namespace's parts once at most: this process's namespace and each child's own.
  const size_t namespaces = 1 + (foreign ? 2 : 0);
  EXPECT_LE(relay->Count(DiagPart::kTcpListen), namespaces);
  EXPECT_LE(relay->Count(DiagPart::kTcpOther), namespaces);
  EXPECT_LE(relay->Count(DiagPart::kUnix), namespaces);
  EXPECT_TRUE(testing::ThreadsInOwnNamespace());
}

}  // namespace
}  // namespace hostagent::procinfo
