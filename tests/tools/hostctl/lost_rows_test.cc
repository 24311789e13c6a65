/*
 * Checks which lost hosts stay listed as rows are added, taken back or expired. Rows go in through
 * Add, which applies the bounds passed with that call and returns the rows it pushed out, and the
 * survivors are read back through AppendTo. Kept and brief rows share one list but are trimmed by
 * different rules, so the tests follow both the list and the brief count.
 */
#include "tools/hostctl/hub/lost_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hostagent::hostctl {
namespace {

// Trimming cases leave lastSeen at 100 for all their rows, so "oldest" there rests on the order of
// adding, not on time.
AgentInfo Row(const std::string& id, const std::string& address, int64_t lastSeen = 100) {
  AgentInfo a;
  a.id = id;
  a.address = address;
  a.state = "lost";
  a.lastSeen = lastSeen;
  return a;
}

std::vector<std::string> Ids(const LostRows& rows) {
  std::vector<std::string> out;
  std::vector<AgentInfo> listed;
  rows.AppendTo(listed);
  for (const AgentInfo& a : listed) out.push_back(a.id);
  return out;
}

// Rows are added in order: ids "k*" are kept rows (verified or long-held), "b*" brief ones.
TEST(LostRows, BriefRowsGoFirstAndKeptRowsOnlyPastTheTotal) {
  struct Step {
    std::string id;
    std::string address;
    bool brief;
  };
  struct Case {
    const char* name;
    // In order: the total, the brief rows together, the brief rows of one address. Each case sets
    // one low and leaves the others at 100.
    LostBounds bounds;
    std::vector<Step> steps;
    std::vector<std::string> left;
    size_t trimmed;
  };
  const Case cases[] = {
      {"per address, the oldest of that address",
       {100, 100, 2},
       {{"k1", "10.0.0.1:1", false},
        {"b1", "10.0.0.1:2", true},
        {"b2", "10.0.0.2:3", true},
        {"b3", "10.0.0.1:4", true},
        {"b4", "10.0.0.1:5", true}},
       {"k1", "b2", "b3", "b4"},
       1},
      {"brief rows together, the oldest of any address",
       {100, 2, 100},
       {{"b1", "10.0.0.1:1", true},
        {"k1", "10.0.0.1:2", false},
        {"b2", "10.0.0.2:3", true},
        {"b3", "10.0.0.3:4", true}},
       {"k1", "b2", "b3"},
       1},
      {"the total: brief rows first, then the oldest kept one",
       {3, 100, 100},
       {{"k1", "10.0.0.1:1", false},
        {"k2", "10.0.0.1:2", false},
        {"b1", "10.0.0.9:3", true},
        {"k3", "10.0.0.1:4", false},
        {"k4", "10.0.0.1:5", false}},
       {"k2", "k3", "k4"},
       2},
  };
  for (const Case& c : cases) {
    LostRows rows;
    size_t trimmed = 0;
    for (const Step& s : c.steps)
      trimmed += rows.Add(Row(s.id, s.address), s.brief, c.bounds).count();
    EXPECT_EQ(Ids(rows), c.left) << c.name;
    EXPECT_EQ(trimmed, c.trimmed) << c.name;
  }
}

TEST(LostRows, AHostThatComesBackTakesItsRowAndSaysWhetherItWasKept) {
  const LostBounds b{100, 100, 100};
  LostRows rows;
  rows.Add(Row("k1", "10.0.0.1:1", 10), false, b);
  rows.Add(Row("b1", "10.0.0.1:2", 20), true, b);
  EXPECT_FALSE(rows.Forget("b1"));
  EXPECT_EQ(rows.brief(), 0u);
  EXPECT_TRUE(rows.Forget("k1"));
  // False also for a row that is no longer there, not just for a brief one.
  EXPECT_FALSE(rows.Forget("k1"));
  EXPECT_EQ(rows.size(), 0u);

  // Their time up, the oldest go, brief or not.
  rows.Add(Row("k1", "10.0.0.1:1", 10), false, b);
  rows.Add(Row("b1", "10.0.0.1:2", 20), true, b);
  rows.Add(Row("k2", "10.0.0.1:3", 30), false, b);
  // At time 35 with 10 allowed, rows last seen at 10 and 20 are too old, while k2 at 30 has an age
  // of 5 and stays.
  rows.Expire(35, 10);
  EXPECT_EQ(Ids(rows), std::vector<std::string>{"k2"});
  EXPECT_EQ(rows.brief(), 0u);
}

}  // namespace
}  // namespace hostagent::hostctl
