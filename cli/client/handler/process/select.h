// Which processes a scan rule selects, and the name a process goes by when it gives none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/protocol/records.h"

namespace hostagent::handler {

// The name for a process without one: the last path element of its executable path when that
// is non-empty, else the last path element of the first white-space separated field of its
// command line, else empty.
std::string FallbackName(std::string_view exePath, std::string_view cmdline);

// The selection check of one rule, prepared once per scan.
class Selector {
 public:
  explicit Selector(const protocol::ScanRule& rule);

  // Selected by PID, or else by the first rule whose name fragment occurs in the name (compared
  // lower-cased) and whose argument fragment occurs in the command line (compared exactly).
  bool Selects(int32_t pid, std::string_view name, std::string_view cmdline) const;

 private:
  struct Rule {
    std::string lowerName;
    std::string argKeyword;
  };
  std::vector<int32_t> pids_;  // sorted
  std::vector<Rule> rules_;
  bool anyNameFragment_ = false;
};

}  // namespace hostagent::handler
