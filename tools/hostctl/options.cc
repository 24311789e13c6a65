#include "tools/hostctl/options.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "pkg/json/value.h"
#include "tools/hostctl/link/listener.h"

namespace hostagent::hostctl {
namespace {

using Action = ParseOutcome::Action;

ParseOutcome UsageError(std::string message) {
  ParseOutcome out;
  out.action = Action::kUsageError;
  out.error = std::move(message);
  return out;
}

bool ParsePID(std::string_view text, int32_t* pid) {
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > std::numeric_limits<int32_t>::max()) return false;
  *pid = static_cast<int32_t>(v);
  return true;
}

// Which of the console's options `name` is, and whether it takes a value.
struct OptionDef {
  std::string_view name;
  bool takesValue;
};
constexpr OptionDef kOptions[] = {
    {"listen", true},  {"timeout", true},       {"json", false},   {"spawn-agent", true},
    {"pid", true},     {"name", true},          {"arg", true},     {"tls-cert", true},
    {"tls-key", true}, {"tls-client-ca", true}, {"help", false},   {"h", false},
    {"agent", true},   {"all", false},          {"control", true}, {"all-named", true},
};

const OptionDef* FindOption(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Scan selectors in the order given: each --name starts a rule; --arg fills the keyword of a
// rule that --name just started, and otherwise forms a rule of its own with an empty name.
struct RuleBuilder {
  protocol::ScanRule rule;
  bool lastRuleOpen = false;  // the last rule came from --name and has no keyword yet

  void AddPID(int32_t pid) {
    if (!rule.PIDs) rule.PIDs.emplace();
    rule.PIDs->push_back(pid);
  }
  void AddName(std::string name) {
    if (!rule.Processes) rule.Processes.emplace();
    rule.Processes->push_back(protocol::ProcessRule{std::move(name), {}});
    lastRuleOpen = true;
  }
  void AddArg(std::string keyword) {
    if (lastRuleOpen) {
      rule.Processes->back().ArgKeyword = std::move(keyword);
    } else {
      if (!rule.Processes) rule.Processes.emplace();
      rule.Processes->push_back(protocol::ProcessRule{{}, std::move(keyword)});
    }
    lastRuleOpen = false;
  }
  bool empty() const { return !rule.PIDs && !rule.Processes; }
};

}  // namespace

Result<timeutil::Duration> ParseDuration(std::string_view text) {
  Result<timeutil::Duration> out;
  auto bad = [&](std::string why) {
    out.value = timeutil::Duration::zero();
    out.err = Error("invalid duration \"" + std::string(text) + "\": " + why);
    return out;
  };
  if (text.empty()) return bad("empty");
  double total = 0;  // nanoseconds
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    bool digit = false;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) {
      digit = digit || text[i] != '.';
      i++;
    }
    if (!digit) return bad("expected a number");
    double number = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, number);
    if (ec != std::errc() || end != text.data() + i) return bad("bad number");
    size_t unitStart = i;
    while (i < text.size() && !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) i++;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    double scale = 0;
    if (unit.empty()) {
      if (start != 0 || i != text.size()) return bad("missing unit");
      scale = 1e9;  // a bare number: seconds
    } else if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return bad("unknown unit \"" + std::string(unit) + "\"");
    }
    total += number * scale;
    if (!std::isfinite(total) || total > 9.2e18) return bad("too long");
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  if (ns <= 0) return bad("must be greater than zero");
  out.value = timeutil::Duration(ns);
  return out;
}

std::string UsageText(std::string_view program) {
  std::string p(program);
  return "Usage: " + p +
         " [options] COMMAND [ARGS]\n"
         "\n"
         "Waits for one agent to dial in, sends it one request and prints the answer; or,\n"
         "while a serve runs, asks the agents it holds at once.\n"
         "\n"
         "Commands:\n"
         "  ping                         check that the agent answers; prints the round trip\n"
         "  os-info                      host name, operating system, architecture, CPUs\n"
         "  scan SELECTORS               processes with their CPU, memory, state and sockets\n"
         "      --pid N                  select the process N (repeatable)\n"
         "      --name FRAGMENT          start a rule: process names containing FRAGMENT\n"
         "                               (any letter case)\n"
         "      --arg KEYWORD            ...whose command line contains KEYWORD; alone, a rule\n"
         "                               on the command line only\n"
         "  watch                        print heartbeats, connects and disconnects until\n"
         "                               interrupted\n"
         "  call METHOD [PARAMS_JSON]    send any method with the given params\n"
         "  serve                        hold every agent that dials in and answer the\n"
         "                               commands above through a control socket\n"
         "  agents                       list the agents a running serve holds\n"
         "\n"
         "Options:\n"
         "  --listen ADDR                address to listen on (default " +
         std::string(kDefaultListen) +
         ");\n"
         "                               given, a command listens itself even if a serve runs\n"
         "  --timeout DURATION           wait this long for an agent and for each answer\n"
         "                               (default 30s; e.g. 500ms, 10s, 2m)\n"
         "  --json                       print the agent's result exactly as received\n"
         "  --spawn-agent PATH           start the agent at PATH pointed at this console and\n"
         "                               stop it afterwards\n"
         "  --tls-cert FILE              serve TLS on every agent connection with this PEM\n"
         "                               certificate chain (needs --tls-key)\n"
         "  --tls-key FILE               the certificate's PEM private key; mode 0600 or\n"
         "                               stricter\n"
         "  --tls-client-ca FILE         require a client certificate that leads to an\n"
         "                               authority in this PEM bundle (needs --tls-cert)\n"
         "  --agent ID|NAME|ADDR         through a serve: ask this agent (repeatable)\n"
         "  --all-named NAME             through a serve: ask every agent of this name\n"
         "  --all                        through a serve: ask every agent it holds\n"
         "  --control PATH               the serve's control socket (default\n"
         "                               $XDG_RUNTIME_DIR/hostctl.sock, else\n"
         "                               /tmp/hostctl-UID/hostctl.sock)\n"
         "  -h, --help                   show this text\n"
         "\n"
         "Exit status: 0 on success, 1 when the agent cannot be reached or answers with an\n"
         "error (through a serve: when any picked agent does, or --agent names none held),\n"
         "2 for a bad command line.\n";
}

ParseOutcome ParseArgs(const std::vector<std::string>& args) {
  ParseOutcome out;
  Options& o = out.options;
  RuleBuilder rules;
  std::vector<std::string> positional;
  bool optionsEnded = false;

  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view body(arg);
    body.remove_prefix(body.size() > 2 && body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return UsageError("bad option syntax: " + arg);
    }
    std::optional<std::string> value;
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

    const OptionDef* def = FindOption(name);
    if (def == nullptr) return UsageError("unknown option: " + arg);
    if (!def->takesValue && value) {
      return UsageError("option --" + std::string(name) + " takes no value");
    }
    if (def->takesValue && !value) {
      if (i + 1 >= args.size()) {
        return UsageError("option --" + std::string(name) + " needs a value");
      }
      value = args[++i];
    }

    if (name == "h" || name == "help") {
      out.action = Action::kHelp;
      return out;
    } else if (name == "json") {
      o.json = true;
    } else if (name == "listen") {
      if (value->empty()) return UsageError("--listen needs an address such as 127.0.0.1:7071");
      // The form is checked here, so that a malformed address is a usage error; resolving and
      // binding it come later.
      if (Result<ListenAddress> a = ParseListenAddress(*value); !a.ok()) {
        return UsageError(a.err.message());
      }
      o.listen = *value;
      o.listenGiven = true;
    } else if (name == "timeout") {
      Result<timeutil::Duration> d = ParseDuration(*value);
      if (!d.ok()) return UsageError("--timeout: " + d.err.message());
      o.timeout = d.value;
    } else if (name == "spawn-agent") {
      if (value->empty()) return UsageError("--spawn-agent needs the path of the agent");
      o.spawnAgent = *value;
    } else if (name == "tls-cert" || name == "tls-key" || name == "tls-client-ca") {
      if (value->empty()) return UsageError("--" + std::string(name) + " needs a file name");
      std::string& field =
          name == "tls-cert" ? o.tlsCert : (name == "tls-key" ? o.tlsKey : o.tlsClientCA);
      field = *value;
    } else if (name == "pid") {
      int32_t pid = 0;
      if (!ParsePID(*value, &pid)) {
        return UsageError("--pid needs a process id from 1 to 2147483647, not \"" + *value + "\"");
      }
      rules.AddPID(pid);
    } else if (name == "name") {
      rules.AddName(*value);
    } else if (name == "arg") {
      rules.AddArg(*value);
    } else if (name == "agent") {
      if (value->empty()) return UsageError("--agent needs an id, a host name or an address");
      o.agents.push_back(*value);
    } else if (name == "all-named") {
      if (value->empty()) return UsageError("--all-named needs a host name");
      o.allNamed.push_back(*value);
    } else if (name == "all") {
      o.all = true;
    } else if (name == "control") {
      if (value->empty()) return UsageError("--control needs the path of a control socket");
      o.control = *value;
    }
  }

  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return UsageError("--tls-cert and --tls-key go together: give both or neither");
  }
  if (!o.tlsClientCA.empty() && o.tlsCert.empty()) {
    return UsageError("--tls-client-ca needs --tls-cert and --tls-key");
  }
  if (positional.empty()) return UsageError("no command given");
  const std::string& command = positional[0];
  size_t extra = positional.size() - 1;
  if (command == "ping") {
    o.command = Command::kPing;
  } else if (command == "os-info") {
    o.command = Command::kOSInfo;
  } else if (command == "scan") {
    o.command = Command::kScan;
  } else if (command == "watch") {
    o.command = Command::kWatch;
  } else if (command == "call") {
    o.command = Command::kCall;
  } else if (command == "serve") {
    o.command = Command::kServe;
  } else if (command == "agents") {
    o.command = Command::kAgents;
  } else {
    return UsageError("unknown command: " + command);
  }

  if (o.command != Command::kScan && !rules.empty()) {
    return UsageError("--pid, --name and --arg belong to the scan command");
  }
  const bool picks = !o.agents.empty() || o.all;
  if (picks && !o.agents.empty() && o.all) return UsageError("give --agent or --all, not both");
  if (picks && o.command != Command::kPing && o.command != Command::kOSInfo &&
      o.command != Command::kScan && o.command != Command::kCall) {
    return UsageError("--agent and --all belong to ping, os-info, scan and call");
  }
  if (o.command == Command::kServe && !o.spawnAgent.empty()) {
    return UsageError("serve takes no --spawn-agent: start agents with -server ADDR");
  }
  if (o.command != Command::kServe && (o.listenGiven || !o.spawnAgent.empty())) {
    if (picks || !o.control.empty() || o.command == Command::kAgents) {
      return UsageError(
          "--listen and --spawn-agent run one command without a serve; --agent, --all, "
          "--control and agents talk to a running serve");
    }
  }
  switch (o.command) {
    case Command::kPing:
    case Command::kOSInfo:
    case Command::kWatch:
    case Command::kScan:
    case Command::kServe:
    case Command::kAgents:
      if (extra > 0) {
        return UsageError(command + " takes no arguments, got \"" + positional[1] + "\"");
      }
      break;
    case Command::kCall:
      if (extra == 0) return UsageError("call needs a method name");
      if (extra > 2) return UsageError("call takes a method and at most one params text");
      o.method = positional[1];
      if (extra == 2) {
        auto doc = json::Document::Parse(positional[2]);
        if (!doc.ok()) return UsageError("params are not valid JSON: " + doc.err.message());
        o.params = positional[2];
      }
      break;
  }
  if (o.command == Command::kScan) {
    if (rules.empty()) {
      return UsageError("scan needs a selector: --pid N, --name FRAGMENT or --arg KEYWORD");
    }
    o.rule = std::move(rules.rule);
  }
  return out;
}

}  // namespace hostagent::hostctl
