// The agents whose link is gone, listed as "lost" for a while. The list is bounded in total and,
// for the rows a stranger can make at will, per address and together: a link that was never
// verified, was held only briefly and claimed no id already known adds a "brief" row, and those
// go first. Rows of verified or long-held links count only toward the total, so a flood of
// short-lived strangers cannot push a real host out of the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/hostctl/control/agents.h"

namespace hostagent::hostctl {

struct LostBounds {
  size_t total = 0;            // every lost row
  size_t brief = 0;            // brief rows, every address together
  size_t briefPerAddress = 0;  // brief rows of one address (its host, without the port)
};

class LostRows {
 public:
  // How many rows each bound removed in one Add.
  struct Trimmed {
    size_t perAddress = 0;
    size_t brief = 0;
    size_t total = 0;
    size_t count() const { return perAddress + brief + total; }
  };

  // Lists `info` as lost, last; then the oldest rows past a bound go, brief ones first.
  Trimmed Add(AgentInfo info, bool brief, const LostBounds& b);
  // Removes the row of `id` (its host came back); true when a row that was not brief went.
  bool Forget(const std::string& id);
  // Removes the rows lost before `wall` - `keep` (seconds since the Unix epoch).
  void Expire(int64_t wall, int64_t keep);

  void AppendTo(std::vector<AgentInfo>& out) const;
  size_t size() const { return rows_.size(); }
  size_t brief() const { return brief_; }

 private:
  struct Row {
    AgentInfo info;
    std::string host;  // of a brief row; empty for the others
    bool brief = false;
  };
  // Erases the oldest brief row (of `host` when it is not empty); false when there is none.
  bool eraseOldestBrief(const std::string& host);
  void erase(std::deque<Row>::iterator it);

  std::deque<Row> rows_;  // in the order they were lost
  size_t brief_ = 0;
  std::unordered_map<std::string, size_t> briefByHost_;
};

}  // namespace hostagent::hostctl
