// The console's options besides the limit options, one row each: its name, whether it takes a
// value, and how it reads that value into what the parser gathers. ParseArgs walks the command
// line through these rows and then checks what was gathered against the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/protocol/records.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

// Scan selectors in the order given: each --name starts a rule; --arg fills the keyword of a
// rule that --name just started, and otherwise forms a rule of its own with an empty name.
struct RuleBuilder {
  protocol::ScanRule rule;
  bool lastRuleOpen = false;  // the last rule came from --name and has no keyword yet

  void AddPID(int32_t pid);
  void AddName(std::string name);
  void AddArg(std::string keyword);
  bool empty() const { return !rule.PIDs && !rule.Processes; }
};

// What the options gave, beyond the Options they fill, for the checks that follow.
struct Gathered {
  Options o;
  RuleBuilder rules;
  bool help = false;
  bool controlGiven = false;            // --control, not the environment
  std::string natsTLSGiven;             // the first of --nats-ca, --nats-cert and --nats-key
  bool announceGiven = false;           // --nats-announce
  std::string limitGiven;               // the first limit option seen, for its error
  std::string socketFilter;             // the last socket filter option seen, for its error
  std::vector<std::string> stateWords;  // --state, read once the command is known
};

struct OptionRow {
  std::string_view name;
  bool takesValue;
  // Reads `value` (empty for an option that takes none) into `g`; the usage error, or "".
  std::string (*take)(std::string_view name, const std::string& value, Gathered& g);
};

// The row of option `name` (without its dashes), the limit options' shared row included; null
// for an option there is none of.
const OptionRow* FindOptionRow(std::string_view name);

}  // namespace hostagent::hostctl
