// The listing of given PIDs against the full listing, on fake trees: the same records in the
// same order, threads left out, and records that keep what they read at listing.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "procinfo/proc_parse.h"
#include "procinfo/process.h"
#include "tests/support/fake_proc_tree.h"

namespace hostagent::procinfo {
namespace {

using support::FakeProcess;
using support::FakeProcTree;

std::vector<int32_t> Pids(const std::vector<std::shared_ptr<Process>>& list) {
  std::vector<int32_t> out;
  for (const auto& p : list) out.push_back(p->Pid());
  return out;
}

// What a scan reads of each record, in list order.
std::vector<std::string> Facts(const std::vector<std::shared_ptr<Process>>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) {
    out.push_back(std::to_string(p->Pid()) + " " + p->Name().value + " [" + p->Cmdline().value +
                  "] " + p->Status().value[0] + " " + std::to_string(p->CreateTime().value) + " " +
                  std::to_string(p->MemoryPercent().value));
  }
  return out;
}

// The full listing cut down to the PIDs asked for.
std::vector<std::shared_ptr<Process>> FullFor(const std::vector<int32_t>& pids) {
  std::vector<std::shared_ptr<Process>> out;
  for (auto& p : Processes().value) {
    for (int32_t want : pids) {
      if (p->Pid() == want) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

TEST(ProcessesByPid, SameRecordsAsTheFullListing) {
  FakeProcTree tree;
  for (int pid : {3, 40, 41, 900}) {
    FakeProcess p;
    p.name = "p" + std::to_string(pid);
    p.startTicks = 100 * static_cast<uint64_t>(pid);
    tree.AddProcess(pid, p);
  }
  tree.Mkdir("77");  // an entry whose files are gone
  struct Case {
    const char* name;
    std::vector<int32_t> pids;
  };
  std::vector<int32_t> many;
  for (int32_t pid = 2000; pid > 0; --pid) many.push_back(pid);
  const Case cases[] = {
      {"one", {40}},
      {"any order, repeats", {900, 3, 41, 3, 900}},
      {"an entry without files", {77, 41}},
      {"nothing there, 0, negative", {5, 0, -40, 2147483647}},
      {"more than the probes", many},
      {"none", {}},
  };
  for (const Case& c : cases) {
    auto targeted = ProcessesByPid(c.pids);
    ASSERT_TRUE(targeted.ok()) << c.name << ": " << targeted.err.message();
    EXPECT_EQ(Facts(targeted.value), Facts(FullFor(c.pids))) << c.name;
  }
  EXPECT_EQ(Pids(ProcessesByPid({900, 77, 3}).value), (std::vector<int32_t>{3, 77, 900}));
}

TEST(ProcessesByPid, ThreadsAreLeftOutInBothWays) {
  FakeProcTree tree;
  tree.AddProcess(10, FakeProcess{});
  // 11 is a thread of 10: its status names thread group 10.
  tree.AddProcess(11, FakeProcess{});
  std::string status = support::StatusText("worker", 'S', 11);
  status.replace(status.find("Tgid:\t11"), 8, "Tgid:\t10");
  tree.Write("11/status", status);
  // 12's status cannot be read, 13's has no Tgid line, 14's Tgid does not parse: none of them
  // is shown to be a thread, so each stays as the listing would list it.
  tree.AddProcess(12, FakeProcess{});
  tree.Remove("12/status");
  tree.AddProcess(13, FakeProcess{});
  tree.Write("13/status", "Name:\tworker\nState:\tS (sleeping)\n");
  tree.AddProcess(14, FakeProcess{});
  tree.Write("14/status", "Name:\tworker\nTgid:\t1x\n");

  std::vector<int32_t> few = {14, 13, 12, 11, 10};
  std::vector<int32_t> many = few;
  for (int32_t pid = 1000; pid < 1600; ++pid) many.push_back(pid);
  EXPECT_EQ(Pids(ProcessesByPid(few).value), (std::vector<int32_t>{10, 12, 13, 14}));
  EXPECT_EQ(Pids(ProcessesByPid(many).value), (std::vector<int32_t>{10, 12, 13, 14}));
}

TEST(ProcessesByPid, ExitAfterListingKeepsTheCreateTimeAsTheFullListingDoes) {
  FakeProcTree tree;
  FakeProcess p;
  p.startTicks = 12345;
  tree.AddProcess(77, p);
  tree.AddProcess(78, FakeProcess{});
  auto targeted = ProcessesByPid({77});
  auto full = FullFor({77});
  ASSERT_EQ(targeted.value.size(), 1u);
  tree.Remove("77");
  EXPECT_EQ(Facts(targeted.value), Facts(full));
  EXPECT_EQ(targeted.value[0]->CreateTime().value, (int64_t{1700000000} + 123) * 1000);
}

TEST(ProcessesByPid, RootThatCannotBeOpenedFailsAsTheListingDoes) {
  FakeProcTree tree;
  ::setenv("HOST_PROC", (tree.proc() + "/missing").c_str(), 1);
  for (const std::vector<int32_t>& pids : {std::vector<int32_t>{1}, std::vector<int32_t>{}}) {
    auto r = ProcessesByPid(pids);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), Processes().err.message());
    EXPECT_EQ(r.err.message(), "open " + tree.proc() + "/missing: no such file or directory");
  }
}

TEST(StatusTgid, UntrustedValues) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"Name:\tx\nTgid:\t42\nPid:\t43\n", 42},
      {"Tgid:\t  7 \n", 7},
      {"Tgid:\t+7\n", 7},
      {"Tgid:\t-3\n", -3},
      {"Tgid:\t2147483648\n", std::nullopt},
      {"Tgid:\tseven\n", std::nullopt},
      {"Tgid:\t\n", std::nullopt},
      {"Tgid 42\n", std::nullopt},  // no tab: not a table line
      {"Name:\tx\n", std::nullopt},
      {"Tgid:\t5\nTgid:\t6\n", 5},  // the first one counts
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(StatusTgid(text), want) << text;
}

}  // namespace
}  // namespace hostagent::procinfo
