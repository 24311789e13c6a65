/*
 * Keeps hostctl's commands in one table, where each row joins a name, a command value, its kind, a
 * check of the words after the name, and the usage text. The lookups by name, by command and by
 * kind all walk that table in order, so they need no change when a row is added. A check returns
 * an empty string when the words are fine and otherwise the message for the user, and it may fill
 * in Options on the way.
 */
#include "tools/hostctl/command_table.h"

#include "pkg/json/value.h"
#include "tools/hostctl/option_values.h"

namespace hostagent::hostctl {
namespace {

// One function serves several rows, so the name is passed in for the message; only the first
// surplus word is quoted.
std::string NoArguments(std::string_view name, const std::vector<std::string>& words, Options&) {
  if (words.empty()) return "";
  return std::string(name) + " takes no arguments, got \"" + words[0] + "\"";
}

// Has its own check so that the message can point to the filters, which are options and not plain
// words.
std::string Sockets(std::string_view, const std::vector<std::string>& words, Options&) {
  if (words.empty()) return "";
  return "sockets takes no arguments, got \"" + words[0] +
         "\"; filter with --port, --state, --proto, --pid or --listening";
}

std::string WhoListens(std::string_view, const std::vector<std::string>& words, Options& o) {
  uint32_t port = 0;
  if (words.size() != 1) return "who-listens needs one port number";
  if (!ParsePort(words[0], &port)) {
    return "who-listens needs a port number from 1 to 65535, not \"" + words[0] + "\"";
  }
  // "who-listens 8080" becomes a sockets command with port 8080 and listening set. The port is
  // appended, so ports already in the filter stay.
  o.sockets.ports.push_back(port);
  o.sockets.listening = true;
  return "";
}

std::string Call(std::string_view, const std::vector<std::string>& words, Options& o) {
  if (words.empty()) return "call needs a method name";
  // JSON with spaces that is not quoted in the shell arrives as several words and ends here.
  if (words.size() > 2) return "call takes a method and at most one params text";
  o.method = words[0];
  if (words.size() == 2) {
    // Parsed only to check it: what is kept is the user's text, not a form written anew. The
    // method is already stored when this fails, so the options count only if the returned string
    // is empty.
    auto doc = json::Document::Parse(words[1]);
    if (!doc.ok()) return "params are not valid JSON: " + doc.err.message();
    o.params = words[1];
  }
  return "";
}

// The order is the usage text's, and that in which a mistyped name is matched.
constexpr CommandRow kRows[] = {
    {"ping", Command::kPing, CommandKind::kRequest, NoArguments,
     "  ping                         ask for an answer; prints it and the round trip\n"},
    {"os-info", Command::kOSInfo, CommandKind::kRequest, NoArguments,
     "  os-info                      host name, operating system, architecture, CPUs\n"},
    {"scan", Command::kScan, CommandKind::kRequest, NoArguments,
     "  scan SELECTORS               processes: CPU, memory, state and sockets\n"
     "      --pid N                  select the process N (repeatable)\n"
     "      --name FRAGMENT          start a rule: process names containing FRAGMENT\n"
     "                               (any letter case)\n"
     "      --arg KEYWORD            ...whose command line contains KEYWORD; alone,\n"
     "                               a rule on the command line only\n"},
    {"sockets", Command::kSockets, CommandKind::kRequest, Sockets,
     "  sockets [FILTERS]            every socket with its real addresses and the\n"
     "                               processes that hold it, a row per holder\n"
     "      --listening              only listeners (and UDP sockets with no peer)\n"
     "      --port N                 local or remote port N (repeatable)\n"
     "      --state S                state S, e.g. LISTEN, ESTABLISHED (repeatable)\n"
     "      --proto P                tcp, tcp6, udp, udp6 or unix (repeatable)\n"
     "      --pid N                  held by the process N (repeatable)\n"},
    {"who-listens", Command::kSockets, CommandKind::kRequest, WhoListens,
     "  who-listens PORT             sockets --listening --port PORT\n"},
    {"watch", Command::kWatch, CommandKind::kWatch, NoArguments,
     "  watch                        print heartbeats, connects and disconnects until\n"
     "                               interrupted\n"},
    {"call", Command::kCall, CommandKind::kRequest, Call,
     "  call METHOD [PARAMS_JSON]    send any method with the given params\n"},
    {"serve", Command::kServe, CommandKind::kServe, NoArguments,
     "  serve                        hold every agent that dials in and answer the\n"
     "                               commands above through a control socket\n"},
    {"agents", Command::kAgents, CommandKind::kServeOnly, NoArguments,
     "  agents                       list the agents a running serve holds, with their\n"
     "                               id, state and ages, lost and stale first;\n"
     "                               --state up|stale|lost keeps those (repeatable)\n"},
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the life of the program.
std::span<const CommandRow> CommandRows() {
  return kRows;
}

// The match is exact, letter case included. The pointer leads into the table and must not be
// freed; nullptr means there is no such command.
const CommandRow* FindCommandRow(std::string_view name) {
  for (const CommandRow& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The first row with the command decides. sockets and who-listens share Command::kSockets, so rows
// that share a command must also share a kind.
CommandKind KindOf(Command c) {
  for (const CommandRow& row : kRows) {
    if (row.command == c) return row.kind;
  }
  // A command without a row counts as a plain request.
  return CommandKind::kRequest;
}

// Joins the names in table order for use in a sentence: kRequest gives "ping, os-info, scan,
// sockets, who-listens and call", a kind with one row gives just its name, and one with none gives
// an empty string.
std::string CommandsOfKind(CommandKind kind) {
  std::vector<std::string_view> names;
  for (const CommandRow& row : kRows) {
    if (row.kind == kind) names.push_back(row.name);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    // Only the last name gets " and "; with two names there is no comma at all.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace hostagent::hostctl
