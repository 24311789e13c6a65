// The console's commands, one row each: the parser reads their names and arguments from these
// rows, the usage text lists them, and the choice between a running serve and the one-shot
// console follows each row's kind.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

enum class CommandKind {
  kRequest,    // sends one request: to the agents a serve holds, or to the one agent that dials
  kServeOnly,  // answered by a running serve alone; without one it fails
  kWatch,      // the one-shot console's stream of an agent's notifications
  kServe,      // the serve itself
};

struct CommandRow {
  std::string_view name;
  Command command;
  CommandKind kind;
  // Takes the words after the command's name into `o`; the usage error, or "".
  std::string (*arguments)(std::string_view name, const std::vector<std::string>& words,
                           Options& o);
  std::string_view usage;  // its lines of the usage text's list of commands
};

// Every row, in the order the usage text lists them.
std::span<const CommandRow> CommandRows();

// The row named `name`; null when none is.
const CommandRow* FindCommandRow(std::string_view name);

// The kind of `c` (that of its first row).
CommandKind KindOf(Command c);

// The names of the rows of `kind`, as a list in words: "a, b and c".
std::string CommandsOfKind(CommandKind kind);

}  // namespace hostagent::hostctl
