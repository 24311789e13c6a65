// A scan of this test's own process on the real /proc through the default inputs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "cli/client/handler/process/scan_sources.h"
#include "pkg/json/value.h"
#include "procinfo/sockets.h"
#include "scan_fake.h"
#include "tests/support/fake_proc_tree.h"
#include "tests/support/loopback.h"
#include "utils/ip/local_ip.h"

namespace hostagent::handler {
namespace {

using support::LoopbackServer;

// The real /proc and /etc for every case.
class ScanRealProc : public ::testing::Test {
 protected:
  // As a fixture member it is built before each test body runs and destroyed after the body has
  // finished, so every read a test makes falls within its lifetime.
  support::RealProc real_;
};

TEST_F(ScanRealProc, OwnProcessWithItsListeningSocket) {
  LoopbackServer listener;
  ASSERT_TRUE(listener.ok());
  // The scan reports the host address as the local address of each socket, so the expected value
  // is fetched from the host and not from the listener.
  Result<std::string> hostIP = ip::GetLocalIP();
  ASSERT_TRUE(hostIP.ok()) << hostIP.err.message();

  testing::ScanOutcome out =
      testing::RunScan(R"({"rule":{"pids":[)" + std::to_string(::getpid()) + "]}}");
  ASSERT_TRUE(out.json.has_value()) << out.message;
  auto doc = json::Document::Parse(*out.json);
  ASSERT_TRUE(doc.ok()) << doc.err.message();
  const json::Value* procs = doc.value->root().Find("processes");
  ASSERT_NE(procs, nullptr);
  // The rule names one PID, this process, so exactly one element must come back.
  ASSERT_EQ(procs->items.size(), 1u) << *out.json;
  const json::Value& self = procs->items[0];
  // The kernel keeps 15 bytes of the name; the rest comes from the first argument.
  EXPECT_EQ(self.Find("name")->str, "handler_process_test");
  EXPECT_NE(self.Find("cmdline")->str.find("handler_process_test"), std::string::npos);
  EXPECT_EQ(self.Find("status")->str, "running");
  int64_t created = 0;
  ASSERT_TRUE(self.Find("create_time")->AsInt64(doc.value->text(), &created));
  // The bound tells milliseconds from seconds: a present-day count of seconds is near 1.7 billion,
  // far below 1.5 trillion.
  EXPECT_GT(created, int64_t{1'500'000'000'000});
  // The start time is expected in whole seconds, scaled to milliseconds.
  EXPECT_EQ(created % 1000, 0);

  const json::Value* conns = self.Find("connections");
  ASSERT_NE(conns, nullptr);
  bool found = false;
  for (const json::Value& c : conns->items) {
    const json::Value* local = c.Find("localaddr");
    int64_t port = 0;
    ASSERT_TRUE(local->Find("port")->AsInt64(doc.value->text(), &port));
    // The process may hold other sockets, so the listener is picked out by its port.
    if (port != listener.Port()) continue;
    found = true;
    EXPECT_EQ(local->Find("ip")->str, hostIP.value);
    EXPECT_EQ(c.Find("status")->str, "LISTEN");
    // No open descriptor is -1, so a value left unset cannot match.
    int64_t fd = -1;
    ASSERT_TRUE(c.Find("fd")->AsInt64(doc.value->text(), &fd));
    EXPECT_EQ(fd, listener.fd());
  }
  // Without this check the loop would pass when the listener is absent from the answer.
  EXPECT_TRUE(found) << *out.json;
}

TEST_F(ScanRealProc, SharedTableReadsMatchTheSingleProcessListing) {
  LoopbackServer listener;
  ASSERT_TRUE(listener.ok());
  int pair[2];
  // The pair adds sockets of a second family, and both ends stay open until the two listings have
  // been compared.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

  Result<ProcessList> list = DefaultGetProcesses();
  ASSERT_TRUE(list.ok()) << list.err.message();
  std::shared_ptr<ProcessInterface> self;
  for (const auto& p : list.value) {
    if (p->GetPid() == ::getpid()) self = p;
  }
  ASSERT_NE(self, nullptr);
  // The two reads follow each other with no socket opened or closed by the test in between, so
  // they must agree.
  Result<std::vector<procinfo::SocketEntry>> viaScan = self->Connections();
  Result<std::vector<procinfo::SocketEntry>> alone = procinfo::ListProcessSockets(::getpid());
  ASSERT_TRUE(viaScan.ok()) << viaScan.err.message();
  ASSERT_TRUE(alone.ok()) << alone.err.message();
  // The tuple holds references into the entry, which works because both result vectors outlive the
  // comparisons.
  auto key = [](const procinfo::SocketEntry& e) {
    return std::tie(e.Fd, e.Family, e.Type, e.Laddr.IP, e.Laddr.Port, e.Raddr.IP, e.Raddr.Port,
                    e.Status);
  };
  // Equal sizes are asserted first because the loop indexes both vectors; comparing by position
  // makes the order of entries count too.
  ASSERT_EQ(viaScan.value.size(), alone.value.size());
  for (size_t i = 0; i < alone.value.size(); ++i) {
    EXPECT_EQ(key(viaScan.value[i]), key(alone.value[i])) << i;
  }
  EXPECT_GE(alone.value.size(), 2u);  // the listener and the Unix pair
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace hostagent::handler
