// The container check and the two sources of the boot time, over fake trees.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "procinfo/boot_time.h"
#include "procinfo/container.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcTree;

// A source that says something replaces the verdict so far, in either direction; a silent one
// leaves it. Cases with two sources pin down which one wins.
TEST(ProcessContainer, ChecksInOrderLastVerdictStands) {
  struct Case {
    const char* name;
    std::string environ;    // empty: no file
    const char* cgroup;     // nullptr: no file
    bool lxcVersion;        // the lxc-version file exists
    const char* osRelease;  // nullptr: no file
    bool guest;
  };
  // The environ literal with two entries needs its length, 24 bytes, as its inner NUL would
  // otherwise end the string after PATH=/bin.
  const Case cases[] = {
      {"nothing", "", nullptr, false, nullptr, false},
      {"lxc environ", std::string("PATH=/bin\0container=lxc\0", 24), nullptr, false, nullptr, true},
      {"other container word", "container=podman", nullptr, false, nullptr, false},
      {"cgroup lxc", "", "12:pids:/lxc/c1\n", false, nullptr, true},
      {"cgroup docker", "", "0::/system.slice/docker-abc.scope\n", false, nullptr, true},
      {"cgroup rkt overrides environ", "container=lxc", "1:name=systemd:/machine-rkt\n", false,
       nullptr, false},
      {"lxc-version overrides environ", "container=lxc", "0::/\n", true, nullptr, false},
      {"silent cgroup keeps environ", "container=lxc", "0::/\n", false, nullptr, true},
      {"coreos overrides docker", "", "0::/docker/abc\n", false, "NAME=x\nID=\"coreos\"\n", false},
      {"other os keeps docker", "", "0::/docker/abc\n", false, "ID=debian\n", true},
  };
  for (const Case& c : cases) {
    // A new tree per case, so that no file of the case before is found.
    FakeProcTree tree;
    if (!c.environ.empty()) tree.Write("1/environ", c.environ);
    if (c.cgroup) tree.Write("self/cgroup", c.cgroup);
    if (c.osRelease) tree.WriteEtc("os-release", c.osRelease);
    std::string lxc = tree.proc() + "/lxc-version";
    // The file is empty: its existence alone decides.
    if (c.lxcVersion) tree.Write("lxc-version", "");
    EXPECT_EQ(DetectContainerGuest(tree.proc(), tree.etc(), lxc), c.guest) << c.name;
  }
}

TEST(ProcessContainer, VerdictIsCachedUntilReset) {
  FakeProcTree tree;
  tree.Write("self/cgroup", "0::/docker/abc\n");
  EXPECT_TRUE(IsContainerGuest());
  tree.Write("self/cgroup", "0::/\n");
  // Still true although the file no longer names docker, so the second call did not judge it
  // afresh.
  EXPECT_TRUE(IsContainerGuest());
  ResetContainerVerdictForTest();
  EXPECT_FALSE(IsContainerGuest());

  // Many first uses at once agree and leave one verdict behind.
  ResetContainerVerdictForTest();
  std::vector<std::thread> threads;
  // -1 is neither verdict, so a thread that stored nothing would show. Elements are int because
  // threads may write neighbouring ints at once, but not the packed bits of a vector<bool>.
  std::vector<int> seen(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[static_cast<size_t>(i)] = IsContainerGuest(); });
  }
  // All writes to seen are finished once the threads are joined, so it can be read without a lock.
  for (auto& t : threads) t.join();
  for (int v : seen) EXPECT_EQ(v, 0);
}

TEST(ProcessBootTime, HostReadsBtime) {
  FakeProcTree tree;
  tree.Write("uptime", "100.5 10.0\n");
  // Counting back from the uptime would give 1999999900, so this value shows that btime was used.
  EXPECT_EQ(BootTimeAt(2000000000).value, 1700000000);

  // Two values after btime are one too many, which is a different error from having no btime line.
  tree.Write("stat", "cpu 1\nbtime 1 2\n");
  EXPECT_EQ(BootTimeAt(2000000000).err.message(), "wrong btime format");
  tree.Write("stat", "cpu 1\n");
  EXPECT_EQ(BootTimeAt(2000000000).err.message(), "could not find btime");
  tree.Remove("stat");
  EXPECT_FALSE(BootTimeAt(2000000000).ok());
}

TEST(ProcessBootTime, GuestCountsBackFromUptime) {
  struct Case {
    const char* uptime;  // nullptr: no file
    bool ok;
    int64_t boot;
    // nullptr leaves the message unchecked; "" expects none.
    const char* err;
  };
  // The fraction of the uptime is dropped before subtracting: 100.9 counts as 100, and 2000000000
  // - 100 = 1999999900. Exactly one line is accepted, with or without its newline.
  const Case cases[] = {
      {"100.9 10.0\n", true, 1999999900, ""},
      {"100.9", true, 1999999900, ""},
      {"\n", false, 0, "wrong uptime format"},  // a line without any field
      {"", false, 0, "wrong uptime format"},
      {"1 2\n3 4\n", false, 0, "wrong uptime format"},
      {"x 1\n", false, 0, nullptr},
      {nullptr, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    FakeProcTree tree;
    // Makes the process a container guest, which selects the uptime as the source. The 14 bytes
    // include the NUL that ends the entry.
    tree.Write("1/environ", std::string("container=lxc\0", 14));
    if (c.uptime) tree.Write("uptime", c.uptime);
    Result<int64_t> boot = BootTimeAt(2000000000);
    EXPECT_EQ(boot.ok(), c.ok) << (c.uptime ? c.uptime : "(none)");
    // Checked for failures too, where the value must be 0.
    EXPECT_EQ(boot.value, c.boot);
    if (c.err) {
      EXPECT_EQ(boot.err.message(), c.err);
    }
  }
}

}  // namespace
}  // namespace hostagent::procinfo
