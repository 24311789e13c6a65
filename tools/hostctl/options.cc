#include "tools/hostctl/options.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "pkg/json/value.h"
#include "tools/hostctl/http/host_check.h"
#include "tools/hostctl/limit_options.h"
#include "tools/hostctl/link/listener.h"
#include "tools/hostctl/nats/url.h"
#include "tools/hostctl/option_values.h"

namespace hostagent::hostctl {
namespace {

using Action = ParseOutcome::Action;

ParseOutcome UsageError(std::string message) {
  ParseOutcome out;
  out.action = Action::kUsageError;
  out.error = std::move(message);
  return out;
}

// Which of the console's options `name` is, and whether it takes a value.
struct OptionDef {
  std::string_view name;
  bool takesValue;
};
constexpr OptionDef kOptions[] = {
    {"listen", true},
    {"timeout", true},
    {"json", false},
    {"spawn-agent", true},
    {"pid", true},
    {"name", true},
    {"arg", true},
    {"tls-cert", true},
    {"tls-key", true},
    {"tls-client-ca", true},
    {"help", false},
    {"h", false},
    {"agent", true},
    {"all", false},
    {"control", true},
    {"all-named", true},
    {"port", true},
    {"state", true},
    {"proto", true},
    {"listening", false},
    {"control-group", true},
    {"http", true},
    {"http-token", true},
    {"nats", true},
    {"nats-ca", true},
    {"nats-cert", true},
    {"nats-key", true},
    {"nats-announce", true},
    {"nats-inbox", true},
    {"http-allow-host", true},
    {"http-client-ca", true},
};

const OptionDef* FindOption(std::string_view name) {
  static constexpr OptionDef kLimit{"", true};
  for (const OptionDef& def : kOptions) {
    if (def.name == name) return &def;
  }
  return IsLimitOption(name) ? &kLimit : nullptr;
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

Result<std::string> WebListenAddress(std::string_view given) {
  Result<std::string> out;
  std::string addr(given);
  if (!addr.empty() && addr.find_first_not_of("0123456789") == std::string::npos) {
    addr = "localhost:" + addr;
  } else if (!addr.empty() && addr[0] == ':') {
    addr = "localhost" + addr;
  }
  if (Result<ListenAddress> a = ParseListenAddress(addr); !a.ok()) {
    out.err = a.err;
    return out;
  }
  out.value = std::move(addr);
  return out;
}

std::vector<std::string> AcceptedOptionNames() {
  std::vector<std::string> names;
  for (const OptionDef& def : kOptions) names.emplace_back(def.name);
  return names;
}

ParseOutcome ParseArgs(const std::vector<std::string>& args, std::string_view controlEnv,
                       std::string_view natsEnv) {
  ParseOutcome out;
  Options& o = out.options;
  RuleBuilder rules;
  bool controlGiven = false;  // --control, not the environment
  std::string natsTLSGiven;   // the first of --nats-ca, --nats-cert and --nats-key given
  bool announceGiven = false;
  std::string limitGiven;               // the first limit option seen, for its error
  std::string socketFilter;             // the last socket filter option seen, for its error
  std::vector<std::string> stateWords;  // --state, read once the command is known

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
    if (def == nullptr) {
      std::vector<std::string> known = AcceptedOptionNames();
      for (std::string& n : LimitOptionNames()) known.push_back(std::move(n));
      std::string hint = DidYouMean(name, known);
      if (!hint.empty()) hint.insert(hint.find("mean ") + 5, "--");
      return UsageError("unknown option: " + arg + hint);
    }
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
      // A bare port is on loopback, as for --http.
      if (value->find_first_not_of("0123456789") == std::string::npos) {
        *value = "localhost:" + *value;
      }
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
      o.timeoutGiven = true;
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
      if (Error e = ReadPID(*value, &pid)) return UsageError("--" + e.message());
      rules.AddPID(pid);
    } else if (name == "port") {
      uint32_t port = 0;
      if (Error e = ReadPort(*value, &port)) return UsageError("--" + e.message());
      o.sockets.ports.push_back(port);
      socketFilter = "--port";
    } else if (name == "state") {
      // A socket's state or an agent's, as the command turns out to be.
      stateWords.push_back(*value);
    } else if (name == "proto") {
      std::string proto;
      if (Error e = ReadProto(*value, &proto)) return UsageError("--" + e.message());
      o.sockets.protos.push_back(std::move(proto));
      socketFilter = "--proto";
    } else if (name == "listening") {
      o.sockets.listening = true;
      socketFilter = "--listening";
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
      controlGiven = true;
    } else if (name == "control-group") {
      int32_t gid = 0;
      // A number, as the kernel reports a peer's groups: a static program looks up no names.
      if (*value == "0") {
        o.controlGroup = 0;
      } else if (ParsePID(*value, &gid)) {
        o.controlGroup = static_cast<uint32_t>(gid);
      } else {
        return UsageError("--control-group needs a numeric group id, not \"" + *value + "\"");
      }
    } else if (name == "http") {
      auto addr = WebListenAddress(*value);
      if (!addr.ok()) return UsageError("--http: " + addr.err.message());
      o.http = std::move(addr.value);
    } else if (name == "http-token") {
      if (value->empty()) return UsageError("--http-token needs a file name");
      o.httpToken = *value;
    } else if (name == "http-client-ca") {
      if (value->empty()) return UsageError("--http-client-ca needs a file name");
      o.httpClientCA = *value;
    } else if (name == "http-allow-host") {
      // Repeatable, and each may list several names separated by commas.
      std::string_view rest = *value;
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view one = rest.substr(0, comma);
        if (Error e = http::CheckAllowedHostName(one)) {
          return UsageError("--http-allow-host: " + e.message());
        }
        o.httpAllowHosts.emplace_back(one);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (name == "nats") {
      if (auto urls = nats::ParseUrls(*value); !urls.ok()) {
        return UsageError("--nats: " + urls.err.message());
      }
      o.nats = *value;
    } else if (name == "nats-ca" || name == "nats-cert" || name == "nats-key") {
      if (value->empty()) return UsageError("--" + std::string(name) + " needs a file name");
      std::string& field =
          name == "nats-ca" ? o.natsCA : (name == "nats-cert" ? o.natsCert : o.natsKey);
      field = *value;
      natsTLSGiven = "--" + std::string(name);
    } else if (name == "nats-inbox") {
      if (!nats::SubjectPrefixOK(*value)) {
        return UsageError(
            "--nats-inbox: a subject prefix such as _INBOX.alice (letters, digits, _ and -, "
            "dot-separated)");
      }
      o.natsInbox = *value;
    } else if (name == "nats-announce") {
      Result<timeutil::Duration> d = ParseDuration(*value);
      if (!d.ok()) return UsageError("--nats-announce: " + d.err.message());
      if (d.value < std::chrono::milliseconds(100) || d.value > std::chrono::minutes(10)) {
        return UsageError("--nats-announce: from 100ms to 10m");
      }
      o.natsAnnounce = d.value;
      announceGiven = true;
    } else if (IsLimitOption(name)) {
      if (Error e = SetLimit(name, *value, o.limits)) return UsageError(e.message());
      if (limitGiven.empty()) limitGiven = "--" + std::string(name);
    }
  }
  if (!controlGiven && !controlEnv.empty()) o.control = std::string(controlEnv);
  o.controlNamed = !o.control.empty();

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
  } else if (command == "sockets" || command == "who-listens") {
    o.command = Command::kSockets;
  } else {
    return UsageError("unknown command: " + command +
                      DidYouMean(command, {"ping", "os-info", "scan", "sockets", "who-listens",
                                           "watch", "call", "serve", "agents"}));
  }

  for (const std::string& word : stateWords) {
    if (o.command == Command::kAgents) {
      std::string state = OneOf(word, kAgentStates);
      if (state.empty()) {
        return UsageError("--state needs one of " + JoinWords(kAgentStates) + ", not \"" + word +
                          "\"");
      }
      o.agentStates.push_back(std::move(state));
    } else {
      std::string state;
      if (Error e = ReadSocketState(word, &state)) return UsageError("--" + e.message());
      o.sockets.states.push_back(std::move(state));
      socketFilter = "--state";
    }
  }
  if (o.command == Command::kSockets) {
    if (rules.rule.Processes) return UsageError("--name and --arg belong to the scan command");
    if (rules.rule.PIDs) o.sockets.pids = std::move(*rules.rule.PIDs);
    rules.rule.PIDs.reset();
  } else if (!socketFilter.empty()) {
    return UsageError(socketFilter + " belongs to the sockets and who-listens commands");
  }
  if (o.command != Command::kScan && !rules.empty()) {
    return UsageError("--pid, --name and --arg belong to the scan command");
  }
  const bool picks = !o.agents.empty() || !o.allNamed.empty() || o.all;
  if (o.all && (!o.agents.empty() || !o.allNamed.empty())) {
    return UsageError("--all asks every agent: give it without --agent and --all-named");
  }
  if (picks && (o.command == Command::kWatch || o.command == Command::kServe ||
                o.command == Command::kAgents)) {
    return UsageError(
        "--agent, --all-named and --all belong to ping, os-info, scan, sockets, who-listens "
        "and call");
  }
  if (o.controlGroup && o.command != Command::kServe) {
    return UsageError("--control-group belongs to serve");
  }
  if ((!o.http.empty() || !o.httpToken.empty()) && o.command != Command::kServe) {
    return UsageError("--http and --http-token belong to serve");
  }
  if (!o.httpToken.empty() && o.http.empty()) {
    return UsageError("--http-token needs --http ADDR");
  }
  if ((!o.httpAllowHosts.empty() || !o.httpClientCA.empty()) && o.http.empty()) {
    return UsageError("--http-allow-host and --http-client-ca need serve --http ADDR");
  }
  if (!o.httpClientCA.empty() && o.tlsCert.empty()) {
    return UsageError("--http-client-ca needs --tls-cert and --tls-key");
  }
  // A serve joins the fleet HOSTCTL_NATS names whatever it listens on (its service passes
  // --listen and --control); a console asks the fleet only when nothing else names a way.
  const bool natsEnvApplies =
      o.command == Command::kServe ||
      (!controlGiven && !o.listenGiven && o.spawnAgent.empty() && o.command != Command::kWatch);
  if (o.nats.empty() && !natsEnv.empty() && natsEnvApplies) {
    if (auto urls = nats::ParseUrls(natsEnv); !urls.ok()) {
      return UsageError("HOSTCTL_NATS: " + urls.err.message());
    }
    o.nats = std::string(natsEnv);
  }
  if (!o.nats.empty()) {
    if (o.command == Command::kWatch) return UsageError("--nats does not take watch");
    if (o.command != Command::kServe && (controlGiven || o.listenGiven || !o.spawnAgent.empty())) {
      return UsageError(
          "--nats asks every hub of a fleet: give it without --control, --listen and "
          "--spawn-agent");
    }
    if (o.command != Command::kServe && o.command != Command::kAgents && !picks) {
      return UsageError("--nats asks a fleet: pick agents with --agent, --all-named or --all");
    }
  }
  if (!natsTLSGiven.empty() && o.nats.empty()) return UsageError(natsTLSGiven + " needs --nats");
  if (o.natsCert.empty() != o.natsKey.empty()) {
    return UsageError("--nats-cert and --nats-key go together: give both or neither");
  }
  if (!o.natsInbox.empty() && (o.command == Command::kServe || o.nats.empty())) {
    return UsageError("--nats-inbox belongs to a console's --nats");
  }
  if (announceGiven && (o.command != Command::kServe || o.nats.empty())) {
    return UsageError("--nats-announce belongs to serve --nats");
  }
  if (!limitGiven.empty() && o.command != Command::kServe) {
    return UsageError(limitGiven + " is a limit of serve");
  }
  if (Error e = CheckLimits(o.limits)) return UsageError(e.message());
  if (o.command == Command::kServe && !o.spawnAgent.empty()) {
    return UsageError("serve takes no --spawn-agent: start agents with -server ADDR");
  }
  if (o.command != Command::kServe && (o.listenGiven || !o.spawnAgent.empty())) {
    if (picks || controlGiven || o.command == Command::kAgents) {
      return UsageError(
          "--listen and --spawn-agent run one command without a serve; --agent, "
          "--all-named, --all, --control and agents talk to a running serve");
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
    case Command::kSockets:
      if (command == "sockets" && extra > 0) {
        return UsageError("sockets takes no arguments, got \"" + positional[1] +
                          "\"; filter with --port, --state, --proto, --pid or --listening");
      }
      if (command == "who-listens") {
        uint32_t port = 0;
        if (extra != 1) return UsageError("who-listens needs one port number");
        if (!ParsePort(positional[1], &port)) {
          return UsageError("who-listens needs a port number from 1 to 65535, not \"" +
                            positional[1] + "\"");
        }
        o.sockets.ports.push_back(port);
        o.sockets.listening = true;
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
