/*
 * Decides which processes a scan rule picks and derives a name for those that give none. The
 * constructor sorts the PIDs and lower-cases the name fragments once, so each Selects call is a
 * binary search followed, if that misses, by a walk over the rules.
 */
#include "cli/client/handler/process/select.h"

#include <algorithm>

#include "cli/client/handler/process/unicode_text.h"
#include "procinfo/proc_parse.h"

namespace hostagent::handler {

std::string FallbackName(std::string_view exePath, std::string_view cmdline) {
  if (!exePath.empty()) return std::string(procinfo::LastPathElement(exePath));
  std::vector<std::string_view> fields = UnicodeFields(cmdline);
  if (fields.empty()) return "";
  return std::string(procinfo::LastPathElement(fields.front()));
}

Selector::Selector(const protocol::ScanRule& rule) {
  if (rule.PIDs) {
    pids_ = *rule.PIDs;
    std::sort(pids_.begin(), pids_.end());
  }
  if (rule.Processes) {
    for (const protocol::ProcessRule& r : *rule.Processes) {
      rules_.push_back(Rule{LowerUnicode(r.ProcessName), r.ArgKeyword});
      if (!r.ProcessName.empty()) anyNameFragment_ = true;
    }
  }
}

bool Selector::Selects(int32_t pid, std::string_view name, std::string_view cmdline) const {
  if (std::binary_search(pids_.begin(), pids_.end(), pid)) return true;
  if (rules_.empty()) return false;
  // Lower-casing is skipped when no rule has a name fragment, because the empty text is then never
  // searched.
  std::string lowerName = anyNameFragment_ ? LowerUnicode(name) : std::string();
  for (const Rule& r : rules_) {
    // An empty fragment matches anything, so a rule with both parts empty selects every process.
    bool nameMatches = r.lowerName.empty() || lowerName.find(r.lowerName) != std::string::npos;
    bool argMatches = r.argKeyword.empty() || cmdline.find(r.argKeyword) != std::string_view::npos;
    if (nameMatches && argMatches) return true;
  }
  return false;
}

}  // namespace hostagent::handler
