// The text tables as the fallback of sock_diag, on the real /proc: a reply that is refused, or
// cut, oversized, garbled or failing part-way, leaves the namespace to its text tables with the
// same entries; only a reply out of place is logged, once. A change that the kernel flags is
// read again; unknown attributes change nothing.
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "procinfo/sock_diag.h"
#include "procinfo/socket_scanner.h"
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
using testing::Asked;
using testing::kDiagRefused;
using testing::KernelDiagRefused;
using testing::RelaySource;
using testing::Show;
using testing::SocketChild;
using testing::SocketSet;

// Calls fn(header, offset) for each whole message of a datagram; fn may change the header.
void ForEachMessage(std::string& d, const std::function<void(nlmsghdr&, size_t)>& fn) {
  size_t at = 0;
  while (at + sizeof(nlmsghdr) <= d.size()) {
    nlmsghdr h;
    std::memcpy(&h, d.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof h) return;
    fn(h, at);
    std::memcpy(d.data() + at, &h, sizeof h);
    at += (h.nlmsg_len + 3) & ~3u;
  }
}

// The first record message of a datagram, or 0 bytes when it has none.
size_t FirstMessageLength(const std::string& d) {
  if (d.size() < sizeof(nlmsghdr)) return 0;
  nlmsghdr h;
  std::memcpy(&h, d.data(), sizeof h);
  return h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR ? 0 : h.nlmsg_len;
}

using Change = RelaySource::Change;

// Changes the first datagram of every reply to a request for `part`.
Change OnFirst(DiagPart part, std::function<void(const Asked&, std::string&)> fn) {
  return [part, fn](const Asked& a, size_t n, std::string& d) {
    if (n == 0 && RelaySource::PartOf(a) == part) fn(a, d);
  };
}

struct Case {
  const char* name;
  std::function<Change()> make;  // a fresh change for each run
  bool broken;                   // a line is logged and the text tables serve
  bool text;                     // the text tables serve
  bool refuse = false;           // no channel at all
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A change without state of its own.
std::function<Change()> Same(Change change) {
  return [change] { return change; };
}

// Cuts the reply after its first record and appends `end` (made for the request).
Change EndAfterFirstRecord(DiagPart part, std::function<std::string(const Asked&)> end) {
  return OnFirst(part, [end](const Asked& a, std::string& d) {
    size_t first = FirstMessageLength(d);
    if (first != 0) d = d.substr(0, (first + 3) & ~size_t{3}) + end(a);
  });
}

void FlagInterrupted(std::string& d) {
  ForEachMessage(d, [](nlmsghdr& h, size_t) { h.nlmsg_flags |= NLM_F_DUMP_INTR; });
}

const Case kCases[] = {
    {"CutMessage", Same(OnFirst(DiagPart::kTcpListen, [](auto&, std::string& d) { d.resize(40); })),
     true, true},
    {"DatagramLargerThanItsBuffer",
     Same(OnFirst(DiagPart::kUdp4, [](auto&, std::string& d) { d.resize(kDiagBufferSize + 1); })),
     true, true},
    {"GarbledLength",
     Same(OnFirst(DiagPart::kTcpListen,
                  [](auto&, std::string& d) {
                    ForEachMessage(d, [](nlmsghdr& h, size_t at) {
                      if (at == 0) h.nlmsg_len = 3;
                    });
                  })),
     true, true},
    {"ErrorPartWay",
     Same(EndAfterFirstRecord(DiagPart::kUdp4,
                              [](const Asked& a) { return testing::ErrorReply(a.seq, -EIO); })),
     true, true},
    {"FailedDumpPartWayInTheConnections",
     Same(EndAfterFirstRecord(DiagPart::kTcpOther,
                              [](const Asked& a) { return testing::Done(a.seq, -ENOBUFS); })),
     true, true},
    {"InterruptedEveryTime", Same([](const Asked& a, size_t, std::string& d) {
       if (RelaySource::PartOf(a) == DiagPart::kTcpListen) FlagInterrupted(d);
     }),
     true, true},
    {"InterruptedOnce",
     [] {
       auto firstSeq = std::make_shared<uint32_t>(0);
       return [firstSeq](const Asked& a, size_t, std::string& d) {
         if (RelaySource::PartOf(a) != DiagPart::kTcpListen) return;
         if (*firstSeq == 0) *firstSeq = a.seq;
         if (a.seq == *firstSeq) FlagInterrupted(d);
       };
     },
     false, false},
    {"UnknownAttributes", Same([](const Asked&, size_t, std::string& d) {
       // The first record of each datagram grows an attribute of a type no kernel has sent
       // yet (one only, so that the datagram still fits the buffer).
       std::string out;
       ForEachMessage(d, [&](nlmsghdr& h, size_t at) {
         std::string msg = d.substr(at, h.nlmsg_len);
         if (at == 0 && h.nlmsg_type != NLMSG_DONE && h.nlmsg_type != NLMSG_ERROR) {
           msg = testing::Pad4(msg) + testing::Attr(0x3FF0, "future");
           uint32_t len = static_cast<uint32_t>(msg.size());
           std::memcpy(msg.data(), &len, sizeof len);
         }
         out += testing::Pad4(msg);
       });
       d = out;
     }),
     false, false},
    {"FamilyUnknownToTheKernel",
     Same(OnFirst(DiagPart::kUdp6,
                  [](const Asked& a, std::string& d) { d = testing::ErrorReply(a.seq, -ENOENT); })),
     false, true},
    {"UnixDomainUnknownToTheKernel", Same([](const Asked& a, size_t, std::string& d) {
       if (a.family != AF_UNIX) return;
       d = a.dump ? testing::Done(a.seq, -ENOENT) : testing::ErrorReply(a.seq, -ENOENT);
     }),
     false, true},
    {"NoChannel", nullptr, false, true, true},
};

class SocketFallbackTest : public ::testing::TestWithParam<Case> {};

TEST_P(SocketFallbackTest, SameEntriesFromTheTextTables) {
  if (KernelDiagRefused()) GTEST_SKIP() << kDiagRefused;
  RealProc real;
  TempDir dir("ha_fallback");
  const Case& c = GetParam();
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
  std::shared_ptr<DiagSource> source;
  if (!c.refuse) source = std::make_shared<RelaySource>(KernelDiagSource(), c.make());
  if (c.refuse) {
    struct Refuse : DiagSource {
      std::unique_ptr<DiagChannel> Open(const std::string&, int) override { return nullptr; }
    };
    source = std::make_shared<Refuse>();
  }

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

INSTANTIATE_TEST_SUITE_P(SockDiag, SocketFallbackTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostagent::procinfo
