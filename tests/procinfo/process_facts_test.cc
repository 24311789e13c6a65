// Process records and the listing over fake process trees, and once over the real /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "procinfo/process.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcess;
using support::FakeProcTree;

// Seconds since the epoch. Create times are in milliseconds, so the expectations below multiply by
// 1000 after adding the start offset.
constexpr int64_t kBoot = 1700000000;  // btime of the fake tree

// Keeps list order, so comparing the result checks the order of the records as well as which ones
// are there.
std::vector<int32_t> Pids(const std::vector<std::shared_ptr<Process>>& list) {
  std::vector<int32_t> out;
  for (const auto& p : list) out.push_back(p->Pid());
  return out;
}

// A session whose wall clock stands still at `nowNs`.
std::shared_ptr<ScanSession> FrozenSession(int64_t nowNs) {
  // The lambda holds its own copy of `nowNs`, so the clock keeps working after this function
  // returns.
  return std::make_shared<ScanSession>([nowNs] { return nowNs; });
}

TEST(ProcessList, AscendingNumericEntriesThatExist) {
  FakeProcTree tree;
  // Added out of order, with PIDs of different lengths: sorted as text they would come out as
  // 1000, 20, 300, 7, so the expected result shows a numeric sort.
  for (int pid : {300, 20, 1000, 7}) tree.AddProcess(pid, FakeProcess{});
  tree.Mkdir("sys");
  tree.Mkdir("12a");
  tree.Mkdir("-");
  tree.Write("99999999999", "");  // beyond 32 bits
  tree.Symlink("20", "self");
  // The name is a good PID, but the link dangles, so an examination that follows it fails. The
  // entry is dropped without failing the whole listing.
  tree.Symlink("/nonexistent/target", "55");  // an entry that cannot be examined

  Result<std::vector<std::shared_ptr<Process>>> r = Processes();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(Pids(r.value), (std::vector<int32_t>{7, 20, 300, 1000}));
  // The create time was read at listing: the default start of 500 ticks is 5 s after boot.
  for (const auto& p : r.value) EXPECT_EQ(p->CreateTime().value, (kBoot + 5) * 1000);
}

TEST(ProcessList, EmptyRootAndMissingRoot) {
  FakeProcTree tree;
  // With these two files gone the root holds no process at all, and the listing needs neither of
  // them to succeed.
  tree.Remove("stat");
  tree.Remove("meminfo");
  Result<std::vector<std::shared_ptr<Process>>> empty = Processes();
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.empty());

  ::setenv("HOST_PROC", (tree.proc() + "/missing").c_str(), 1);
  Result<std::vector<std::shared_ptr<Process>>> r = Processes();
  // A root that cannot be opened is an error, unlike an empty one, and the list that comes with
  // the error is empty.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "open " + tree.proc() + "/missing: no such file or directory");
  EXPECT_TRUE(r.value.empty());
}

TEST(ProcessList, ProcessThatExitsAfterListingKeepsItsCreateTime) {
  FakeProcTree tree;
  FakeProcess p;
  p.startTicks = 12345;
  tree.AddProcess(77, p);
  Result<std::vector<std::shared_ptr<Process>>> r = Processes(FrozenSession(0));
  ASSERT_EQ(r.value.size(), 1u);
  Process& rec = *r.value[0];
  // Nothing but the listing has read from this record yet, so whatever succeeds from here on must
  // have been stored at listing.
  tree.Remove("77");

  // 12345 ticks at 100 per second are 123.45 s. The fraction is dropped before scaling, which
  // gives 1700000123000 ms and not 1700000123450.
  EXPECT_EQ(rec.CreateTime().value, (kBoot + 123) * 1000);
  EXPECT_TRUE(rec.CreateTime().ok());
  Result<std::string> name = rec.Name();
  EXPECT_FALSE(name.ok());
  EXPECT_EQ(name.value, "");
  Result<std::vector<std::string>> st = rec.Status();
  EXPECT_FALSE(st.ok());
  // A failed state is a list of one empty string, not an empty list, so code that takes the first
  // element still finds one.
  EXPECT_EQ(st.value, std::vector<std::string>{""});
  EXPECT_EQ(rec.Cmdline().value, "");
  EXPECT_EQ(rec.Exe().value, "");
  Result<double> cpu = rec.CPUPercent();
  EXPECT_FALSE(cpu.ok());
  EXPECT_EQ(cpu.value, 0);
  Result<float> mem = rec.MemoryPercent();
  EXPECT_FALSE(mem.ok());
  EXPECT_EQ(mem.value, 0);
  EXPECT_TRUE(rec.Connections().value.empty());
}

// A status name of 15 characters or more may have been cut by the kernel, so it is completed from
// the first argument. Shorter names are taken as they stand, and the command line is not
// consulted.
TEST(ProcessName, NameRules) {
  struct Case {
    const char* statusName;
    std::string cmdline;  // "-" for no cmdline file
    const char* name;
    bool ok;
    const char* state;
  };
  // The explicit lengths keep the NUL bytes, which a plain C string would end at.
  // "systemd-journal" has 15 characters and begins the last path element "systemd-journald", so
  // that element wins. "python3-worker1" does not begin "python3", so the whole first argument is
  // used. "kworker-abcdef" has 14 characters and ignores its arguments. An empty command line
  // leaves a long name alone, while a missing file fails it.
  const Case cases[] = {
      {"systemd-journal", std::string("/lib/systemd/systemd-journald\0", 30), "systemd-journald",
       true, "sleep"},
      {"python3-worker1", std::string("/usr/bin/python3\0w.py\0", 22), "/usr/bin/python3", true,
       "sleep"},
      {"kworker-abcdef", std::string("/usr/bin/other\0", 15), "kworker-abcdef", true, "sleep"},
      {"kworker/u16:0-events", "", "kworker/u16:0-events", true, "sleep"},
      {"unreadable-args", "-", "", false, ""},
      {"sshd", "-", "sshd", true, "sleep"},  // short names never need the arguments
  };
  for (const Case& c : cases) {
    FakeProcTree tree;
    FakeProcess p;
    p.name = c.statusName;
    tree.AddProcess(10, p);
    if (c.cmdline == "-") {
      tree.Remove("10/cmdline");
    } else {
      tree.Write("10/cmdline", c.cmdline);
    }
    Process rec(10);
    Result<std::string> name = rec.Name();
    EXPECT_EQ(name.value, c.name) << c.statusName;
    EXPECT_EQ(name.ok(), c.ok) << c.statusName;
    // The state fails along with the name: in the "unreadable-args" case the status file is fine,
    // yet the missing command line leaves the state empty too.
    Result<std::vector<std::string>> st = rec.Status();
    EXPECT_EQ(st.value, std::vector<std::string>{c.state}) << c.statusName;
    EXPECT_EQ(st.ok(), c.ok) << c.statusName;
  }
}

TEST(ProcessName, StatusTableFailureFailsNameAndState) {
  FakeProcTree tree;
  tree.AddProcess(10, FakeProcess{});
  // The Name and State lines are sound. The one bad figure added at the end is enough to reject
  // the whole table.
  tree.Write("10/status", support::StatusText("app", 'R') + "VmRSS:\tlots kB\n");
  Process rec(10);
  Result<std::string> name = rec.Name();
  EXPECT_FALSE(name.ok());
  EXPECT_EQ(name.value, "");
  Result<std::vector<std::string>> st = rec.Status();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.value, std::vector<std::string>{""});

  tree.Remove("10/status");
  // A new record is used so that nothing read earlier can answer in place of the missing file.
  EXPECT_FALSE(Process(10).Name().ok());
}

TEST(ProcessName, CachedOnceReadAndStatusReadOncePerScan) {
  FakeProcTree tree;
  FakeProcess p;
  p.name = "first";
  p.state = 'R';
  tree.AddProcess(10, p);

  // `alone` has no session and `inScan` has one. Both must read the name before the file changes
  // below, or there would be nothing cached to compare.
  Process alone(10);
  auto inScan = std::make_shared<Process>(10, std::make_shared<ScanSession>());
  EXPECT_EQ(alone.Name().value, "first");
  EXPECT_EQ(inScan->Name().value, "first");

  tree.Write("10/status", support::StatusText("second", 'D'));
  // The name stays cached in both; a record on its own reads the state afresh, while one of a
  // scan reuses the status table it read for the name.
  EXPECT_EQ(alone.Name().value, "first");
  EXPECT_EQ(inScan->Name().value, "first");
  // 'D' has no word of its own, so the empty string here comes from the rewritten file. A reused
  // table would have given "running".
  EXPECT_EQ(alone.Status().value, std::vector<std::string>{""});
  EXPECT_EQ(inScan->Status().value, std::vector<std::string>{"running"});
}

TEST(ProcessState, StateTable) {
  const std::pair<char, const char*> cases[] = {{'R', "running"}, {'S', "sleep"}, {'D', ""}};
  for (auto [letter, word] : cases) {
    FakeProcTree tree;
    FakeProcess p;
    p.state = letter;
    tree.AddProcess(10, p);
    Result<std::vector<std::string>> st = Process(10).Status();
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(st.value, std::vector<std::string>{word}) << letter;
  }
  FakeProcTree tree;
  tree.AddProcess(10, FakeProcess{});
  // A table without a State line is not an error. It gives the same empty word as a letter that
  // has no word.
  tree.Write("10/status", "Name:\tx\nPid:\t10\n");
  Result<std::vector<std::string>> st = Process(10).Status();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(st.value, std::vector<std::string>{""});
}

TEST(ProcessCmdlineAndExe, ReadsAndFailures) {
  FakeProcTree tree;
  FakeProcess p;
  // Two NULs in a row make an empty argument, which joining leaves out: the result is "a b" with
  // one space and no trailing one.
  p.cmdline = std::string("a\0\0b\0", 5);
  p.exe = "/usr/sbin/nginx (deleted)";
  tree.AddProcess(10, p);
  Process rec(10);
  EXPECT_EQ(rec.Cmdline().value, "a b");
  EXPECT_EQ(rec.Exe().value, "/usr/sbin/nginx (deleted)");

  // An empty command line is a valid answer, while a missing file is a failure. The same record
  // sees both changes, so it reads the file again at each call.
  tree.Write("10/cmdline", "");
  Result<std::string> empty = rec.Cmdline();
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "");

  tree.Remove("10/cmdline");
  tree.Remove("10/exe");
  Result<std::string> cmd = rec.Cmdline();
  EXPECT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.value, "");
  Result<std::string> exe = rec.Exe();
  EXPECT_FALSE(exe.ok());
  EXPECT_EQ(exe.value, "");
}

TEST(ProcessCreateTime, TicksBootAndFailures) {
  FakeProcTree tree;
  FakeProcess p;
  p.startTicks = 12345;
  tree.AddProcess(10, p);
  Result<int64_t> ct = Process(10).CreateTime();
  EXPECT_TRUE(ct.ok());
  EXPECT_EQ(ct.value, (kBoot + 123) * 1000);

  // Without a boot time the start counts from boot, with no error.
  tree.Write("stat", "cpu 1 2 3\n");
  // A new record is needed at each step, since a record may keep the create time it has already
  // read.
  ct = Process(10).CreateTime();
  EXPECT_TRUE(ct.ok());
  // 12345 ticks give 123 whole seconds, and with a boot time of 0 that is 123000 ms.
  EXPECT_EQ(ct.value, 123000);

  // Adding the process again rewrites its stat file, now with a start time that is not a number.
  // Unlike a missing boot time, this fails the call.
  p.statOverrides[22] = "soon";
  tree.AddProcess(10, p);
  ct = Process(10).CreateTime();
  EXPECT_FALSE(ct.ok());
  EXPECT_EQ(ct.value, 0);
}

TEST(ProcessCPU, LifetimeShareOnInjectedClock) {
  struct Case {
    const char* utime;
    const char* stime;
    const char* blkio;
    int64_t livedNs;
    double want;
  };
  // At 100 ticks per second, 2000 + 1000 ticks are 30 s of work, and over 300 s of life that is 10
  // percent. Another 3000 ticks of block I/O wait make it 60 s, or 20 percent. An unreadable wait
  // figure counts as 0. A lifetime of zero or less gives 0 instead of a division by zero or a
  // negative share. In the last row the two tick counts overflow a double when added.
  const Case cases[] = {
      {"2000", "1000", "0", 300'000'000'000, 10},
      {"2000", "1000", "3000", 300'000'000'000, 20},  // block I/O wait counts as busy
      {"2000", "1000", "bad", 300'000'000'000, 10},
      {"2000", "1000", "0", 0, 0},
      {"2000", "1000", "0", -5'000'000'000, 0},
      {"1.7e308", "1.7e308", "0", 1, 0},  // absurd ticks give 0, never a non-finite share
  };
  for (const Case& c : cases) {
    FakeProcTree tree;
    FakeProcess p;
    p.startTicks = 12345;
    p.utime = c.utime;
    p.stime = c.stime;
    p.blkio = c.blkio;
    tree.AddProcess(10, p);
    // Built from whole seconds, as the record computes it, so that `livedNs` is exactly the age
    // the record sees.
    int64_t created = (kBoot + 123) * 1000;
    // The create time is in milliseconds and the session clock in nanoseconds, hence the factor of
    // a million.
    Process rec(10, FrozenSession(created * 1'000'000 + c.livedNs));
    Result<double> cpu = rec.CPUPercent();
    EXPECT_TRUE(cpu.ok()) << cpu.err.message();
    EXPECT_DOUBLE_EQ(cpu.value, c.want) << c.utime << " " << c.blkio << " " << c.livedNs;
  }
}

TEST(ProcessMemory, SinglePrecisionShare) {
  FakeProcTree tree;
  FakeProcess p;
  // Computed from the page size of the machine, so the test does not depend on it: 25600 pages of
  // 4 KiB, or 1600 of 64 KiB.
  p.residentPages = (uint64_t{100} << 20) / PageSize();  // 100 MiB
  tree.AddProcess(10, p);
  Result<float> mem = Process(10).MemoryPercent();
  ASSERT_TRUE(mem.ok()) << mem.err.message();
  // 100 MiB of 4096 MiB. The share is 625/256, which a float holds exactly, so plain equality
  // works here.
  EXPECT_EQ(mem.value, 2.44140625f);

  struct Case {
    const char* meminfo;  // nullptr: no file
    bool ok;
  };
  // A total that is zero, not listed or in a missing file gives a share of 0 without an error. A
  // line that does not parse is an error even when MemTotal itself was read.
  const Case zeroCases[] = {
      {"MemTotal:        0 kB\n", true},
      {"MemFree:  5 kB\n", true},
      {nullptr, true},
      {"MemTotal: 4194304 kB\nCached: x kB\n", false},
  };
  for (const Case& c : zeroCases) {
    if (c.meminfo) {
      tree.Write("meminfo", c.meminfo);
    } else {
      tree.Remove("meminfo");
    }
    Result<float> m = Process(10).MemoryPercent();
    EXPECT_EQ(m.ok(), c.ok) << (c.meminfo ? c.meminfo : "(none)");
    EXPECT_EQ(m.value, 0.0f);
    // Dividing by a total of zero would give infinity, and this guards against it reaching a
    // caller.
    EXPECT_TRUE(std::isfinite(m.value));
  }

  tree.Write("meminfo", "MemTotal: 4194304 kB\n");
  // The total is restored first, so the failure can come only from statm, which has three fields
  // here where the parser wants seven.
  tree.Write("10/statm", "1 2 3\n");
  EXPECT_FALSE(Process(10).MemoryPercent().ok());
}

TEST(ProcessSession, BootTimeReadOncePerSession) {
  FakeProcTree tree;
  tree.AddProcess(10, FakeProcess{});
  tree.AddProcess(11, FakeProcess{});
  auto session = std::make_shared<ScanSession>();
  Process a(10, session), b(11, session);
  // This read must come before stat is rewritten, since it is what makes the session fetch and
  // keep the boot time.
  EXPECT_EQ(a.CreateTime().value, (kBoot + 5) * 1000);
  tree.Write("stat", "btime 1800000000\n");
  EXPECT_EQ(b.CreateTime().value, (kBoot + 5) * 1000);
  // A record outside the session reads the boot time afresh.
  EXPECT_EQ(Process(11).CreateTime().value, (1800000000 + 5) * int64_t{1000});
}

TEST(ProcessSession, MemTotalReadOncePerSession) {
  FakeProcTree tree;
  FakeProcess p;
  p.residentPages = (uint64_t{100} << 20) / PageSize();  // 100 MiB
  tree.AddProcess(10, p);
  tree.AddProcess(11, p);
  tree.Write("meminfo", "MemTotal: 4194304 kB\n");
  auto session = std::make_shared<ScanSession>();
  Process a(10, session), b(11, session);
  // The first use fixes the total for the session. The new total below is twice as large and would
  // halve the share to 1.220703125.
  EXPECT_EQ(a.MemoryPercent().value, 2.44140625f);
  tree.Write("meminfo", "MemTotal: 8388608 kB\n");
  EXPECT_EQ(b.MemoryPercent().value, 2.44140625f);
  // A record outside the session reads meminfo afresh.
  EXPECT_EQ(Process(11).MemoryPercent().value, 1.220703125f);

  // A meminfo that does not parse fails every process of the session, as it would on its own.
  tree.Write("meminfo", "MemTotal: 4194304 kB\nCached: x kB\n");
  // A new session is needed, because the earlier one holds a good total and would not look at the
  // broken file.
  auto broken = std::make_shared<ScanSession>();
  for (int pid : {10, 11}) {
    Result<float> m = Process(pid, broken).MemoryPercent();
    EXPECT_FALSE(m.ok());
    EXPECT_EQ(m.value, 0.0f);
  }
}

TEST(ProcessRealProc, OwnProcessIsListedWithItsFacts) {
  support::RealProc realProc;
  Result<std::vector<std::shared_ptr<Process>>> r = Processes(std::make_shared<ScanSession>());
  ASSERT_TRUE(r.ok()) << r.err.message();
  std::vector<int32_t> pids = Pids(r.value);
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  std::shared_ptr<Process> self;
  for (const auto& p : r.value) {
    if (p->Pid() == ::getpid()) self = p;
  }
  ASSERT_NE(self, nullptr);
  // The name of the test binary has 13 characters, below the 15 at which names are completed, so
  // it comes straight from the status table. Renaming the binary breaks this check and the two
  // after it.
  EXPECT_EQ(self->Name().value, "procinfo_test");
  EXPECT_NE(self->Cmdline().value.find("procinfo_test"), std::string::npos);
  EXPECT_NE(self->Exe().value.find("procinfo_test"), std::string::npos);
  // The process is on the CPU while it reads its own status file, so the state it finds is
  // "running".
  EXPECT_EQ(self->Status().value, std::vector<std::string>{"running"});
  // The create time is built from whole seconds, so it is checked against a window: at most an
  // hour old, and no more than one second ahead of the clock.
  int64_t nowMs = SystemNowNanos() / 1'000'000;
  EXPECT_GT(self->CreateTime().value, nowMs - 3'600'000);
  EXPECT_LE(self->CreateTime().value, nowMs + 1000);
  Result<float> mem = self->MemoryPercent();
  EXPECT_TRUE(mem.ok());
  EXPECT_GT(mem.value, 0.0f);
  EXPECT_TRUE(self->CPUPercent().ok());
}

}  // namespace
}  // namespace hostagent::procinfo
