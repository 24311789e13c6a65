/*
 * Keeps lost agents in a deque, in the order added, beside tallies of the brief ones, overall and
 * by host. Add appends a row, then trims by host, by brief total and by overall total. Every
 * removal goes through erase, which keeps the tallies in step.
 */
#include "tools/hostctl/hub/lost_rows.h"

#include <algorithm>

namespace hostagent::hostctl {

LostRows::Trimmed LostRows::Add(AgentInfo info, bool brief, const LostBounds& b) {
  Row row;
  row.brief = brief;
  if (brief) {
    row.host = AddressHost(info.address);
    brief_++;
    briefByHost_[row.host]++;
  }
  row.info = std::move(info);
  const std::string host = row.host;
  rows_.push_back(std::move(row));

  Trimmed t;
  if (brief) {
    while (briefByHost_[host] > b.briefPerAddress && eraseOldestBrief(host)) t.perAddress++;
    // With a bound of 0, erase has dropped the host's entry and the loop's [] put back a zero.
    if (briefByHost_[host] == 0) briefByHost_.erase(host);
  }
  while (brief_ > b.brief && eraseOldestBrief("")) t.brief++;
  // The new row itself may go: with a total of 2 and two rows not brief, an added brief one is
  // erased.
  while (rows_.size() > b.total) {
    // Brief rows go before any other, then the oldest of all.
    if (!eraseOldestBrief("")) erase(rows_.begin());
    t.total++;
  }
  return t;
}

bool LostRows::Forget(const std::string& id) {
  bool known = false;
  for (;;) {
    auto it =
        std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.info.id == id; });
    if (it == rows_.end()) return known;
    known = known || !it->brief;
    erase(it);
  }
}

// Stops at the first row within `keep`, even if one behind it has an older lastSeen.
void LostRows::Expire(int64_t wall, int64_t keep) {
  while (!rows_.empty() && wall - rows_.front().info.lastSeen > keep) erase(rows_.begin());
}

void LostRows::AppendTo(std::vector<AgentInfo>& out) const {
  for (const Row& r : rows_) out.push_back(r.info);
}

bool LostRows::eraseOldestBrief(const std::string& host) {
  auto it = std::find_if(rows_.begin(), rows_.end(),
                         [&](const Row& r) { return r.brief && (host.empty() || r.host == host); });
  if (it == rows_.end()) return false;
  erase(it);
  return true;
}

void LostRows::erase(std::deque<Row>::iterator it) {
  if (it->brief) {
    brief_--;
    auto h = briefByHost_.find(it->host);
    if (h != briefByHost_.end() && --h->second == 0) briefByHost_.erase(h);
  }
  rows_.erase(it);
}

}  // namespace hostagent::hostctl
