/*
 * Turns the argument list and two environment values into an Options ready to run, a request for
 * help or one usage error. TakeOptions gathers option values without knowing the command, since
 * options may precede it; ParseArgs then finds the command and runs the checks that depend on it.
 * All of them share one Gathered, which some checks also change, so their order matters. A check
 * reports by returning a message, empty when all is well, and the first message ends the parse.
 */
#include "tools/hostctl/options.h"

#include <utility>

#include "tools/hostctl/command_table.h"
#include "tools/hostctl/limit_options.h"
#include "tools/hostctl/link/listener.h"
#include "tools/hostctl/nats/url.h"
#include "tools/hostctl/option_rows.h"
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

// The words that are not options, in order; the options go through their rows into `g`. Sets
// `error`, or g.help for -h and --help (the options after it are not read).
std::vector<std::string> TakeOptions(const std::vector<std::string>& args, Gathered& g,
                                     std::string& error) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as words, not options.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view body(arg);
    // One dash or two mean the same, so -json and --json reach the same row. A third dash is left
    // in `body` and refused below.
    body.remove_prefix(body.size() > 2 && body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error = "bad option syntax: " + arg;
      return {};
    }
    // Kept optional to tell --name= (an empty value was given) from --name (the value is the next
    // argument).
    std::optional<std::string> value;
    // Only the first '=' splits, so --arg=a=b has the value a=b.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

    const OptionRow* row = FindOptionRow(name);
    if (row == nullptr) {
      std::vector<std::string> known = AcceptedOptionNames();
      for (std::string& n : LimitOptionNames()) known.push_back(std::move(n));
      std::string hint = DidYouMean(name, known);
      // DidYouMean returns the bare name; the dashes go in right after "mean ", which is 5
      // characters long.
      if (!hint.empty()) hint.insert(hint.find("mean ") + 5, "--");
      error = "unknown option: " + arg + hint;
      return {};
    }
    if (!row->takesValue && value) {
      error = "option --" + std::string(name) + " takes no value";
    } else if (row->takesValue && !value && i + 1 >= args.size()) {
      error = "option --" + std::string(name) + " needs a value";
    } else {
      // The next argument is taken whatever it looks like, even with a leading dash; the ++i keeps
      // the loop from reading it again as an option.
      if (row->takesValue && !value) value = args[++i];
      error = row->take(name, value.value_or(""), g);
    }
    if (!error.empty() || g.help) return {};
  }
  return positional;
}

// The control socket: --control, else that of HOSTCTL_CONTROL (`controlEnv`), else none named
// (the serve's own default, DefaultControlPath, and the system's after it).
void ResolveControl(Gathered& g, std::string_view controlEnv) {
  // controlGiven stays false for a socket taken from the environment, so the later checks against
  // mixing --control with other ways do not apply to it.
  if (!g.controlGiven && !controlEnv.empty()) g.o.control = std::string(controlEnv);
  g.o.controlNamed = !g.o.control.empty();
}

// --state words, for an agent or a socket as the command is; the scan selectors and socket
// filters, where they belong.
std::string CheckFilters(Gathered& g) {
  Options& o = g.o;
  const bool agents = o.command == Command::kAgents;
  for (const std::string& word : g.stateWords) {
    if (agents) {
      std::string state = OneOf(word, kAgentStates);
      if (state.empty()) {
        return "--state needs one of " + JoinWords(kAgentStates) + ", not \"" + word + "\"";
      }
      o.agentStates.push_back(std::move(state));
    } else {
      std::string state;
      if (Error e = ReadSocketState(word, &state)) return "--" + e.message();
      o.sockets.states.push_back(std::move(state));
      // Any command but agents gets here, so this mark is what lets the check below refuse --state
      // for a command such as ping.
      g.socketFilter = "--state";
    }
  }
  RuleBuilder& rules = g.rules;
  if (o.command == Command::kSockets) {
    if (rules.rule.Processes) return "--name and --arg belong to the scan command";
    if (rules.rule.PIDs) o.sockets.pids = std::move(*rules.rule.PIDs);
    // Moving the list out leaves the optional engaged, so without the reset rules.empty() would be
    // false and the scan check below would refuse sockets --pid.
    rules.rule.PIDs.reset();
  } else if (!g.socketFilter.empty()) {
    return g.socketFilter + " belongs to the sockets and who-listens commands";
  }
  if (o.command != Command::kScan && !rules.empty()) {
    return "--pid, --name and --arg belong to the scan command";
  }
  return "";
}

bool Picks(const Options& o) {
  return !o.agents.empty() || !o.allNamed.empty() || o.all;
}

// --agent and the other picks, and the options of serve and of its web console.
std::string CheckPicksAndServe(const Options& o) {
  if (o.all && (!o.agents.empty() || !o.allNamed.empty())) {
    return "--all asks every agent: give it without --agent and --all-named";
  }
  if (Picks(o) && KindOf(o.command) != CommandKind::kRequest) {
    return "--agent, --all-named and --all belong to " + CommandsOfKind(CommandKind::kRequest);
  }
  if (o.controlGroup && o.command != Command::kServe) return "--control-group belongs to serve";
  if ((!o.http.empty() || !o.httpToken.empty()) && o.command != Command::kServe) {
    return "--http and --http-token belong to serve";
  }
  if (!o.httpToken.empty() && o.http.empty()) return "--http-token needs --http ADDR";
  // Testing for --http is enough to tie these to serve, as the check above has already refused
  // --http for other commands.
  if ((!o.httpAllowHosts.empty() || !o.httpClientCA.empty()) && o.http.empty()) {
    return "--http-allow-host and --http-client-ca need serve --http ADDR";
  }
  if (!o.httpClientCA.empty() && o.tlsCert.empty()) {
    return "--http-client-ca needs --tls-cert and --tls-key";
  }
  return "";
}

// --nats, else HOSTCTL_NATS (`natsEnv`) where it applies, and the options that go with it.
std::string ResolveNats(Gathered& g, std::string_view natsEnv) {
  Options& o = g.o;
  const bool serve = o.command == Command::kServe;
  const bool otherWay = g.controlGiven || o.listenGiven || !o.spawnAgent.empty();
  // A serve joins the fleet HOSTCTL_NATS names whatever it listens on (its service passes
  // --listen and --control); a console asks the fleet only when nothing else names a way.
  const bool natsEnvApplies = serve || (!otherWay && o.command != Command::kWatch);
  // --nats wins over the environment. Where HOSTCTL_NATS does not apply it is not even parsed, so
  // a malformed value cannot fail such a command.
  if (o.nats.empty() && !natsEnv.empty() && natsEnvApplies) {
    if (auto urls = nats::ParseUrls(natsEnv); !urls.ok()) {
      return "HOSTCTL_NATS: " + urls.err.message();
    }
    o.nats = std::string(natsEnv);
  }
  if (!o.nats.empty()) {
    // Only an explicit --nats can fail this check and the next, because the environment value was
    // not taken for watch or beside another way.
    if (o.command == Command::kWatch) return "--nats does not take watch";
    if (!serve && otherWay) {
      return "--nats asks every hub of a fleet: give it without --control, --listen and "
             "--spawn-agent";
    }
    // This holds for a fleet named by HOSTCTL_NATS too; agents is exempt and needs no picks.
    if (!serve && o.command != Command::kAgents && !Picks(o)) {
      return "--nats asks a fleet: pick agents with --agent, --all-named or --all";
    }
  }
  // Runs after the environment was read, so HOSTCTL_NATS can supply the servers that the TLS
  // options need.
  if (!g.natsTLSGiven.empty() && o.nats.empty()) return g.natsTLSGiven + " needs --nats";
  if (o.natsCert.empty() != o.natsKey.empty()) {
    return "--nats-cert and --nats-key go together: give both or neither";
  }
  if (!o.natsInbox.empty() && (serve || o.nats.empty())) {
    return "--nats-inbox belongs to a console's --nats";
  }
  if (g.announceGiven && (!serve || o.nats.empty())) {
    return "--nats-announce belongs to serve --nats";
  }
  return "";
}

// The limits, and the ways of reaching agents that do not go together.
std::string CheckWays(const Gathered& g) {
  const Options& o = g.o;
  if (!g.limitGiven.empty() && o.command != Command::kServe) {
    return g.limitGiven + " is a limit of serve";
  }
  // Runs for every command, but past the check above only serve can have limits that were set by
  // option.
  if (Error e = CheckLimits(o.limits)) return e.message();
  if (o.command == Command::kServe && !o.spawnAgent.empty()) {
    return "serve takes no --spawn-agent: start agents with -server ADDR";
  }
  if (o.command != Command::kServe && (o.listenGiven || !o.spawnAgent.empty())) {
    // Tests controlGiven rather than controlNamed, so a HOSTCTL_CONTROL left in the environment
    // does not stop --listen or --spawn-agent.
    if (Picks(o) || g.controlGiven || KindOf(o.command) == CommandKind::kServeOnly) {
      return "--listen and --spawn-agent run one command without a serve; --agent, "
             "--all-named, --all, --control and agents talk to a running serve";
    }
  }
  return "";
}

}  // namespace

Result<std::string> WebListenAddress(std::string_view given) {
  Result<std::string> out;
  std::string addr(given);
  // Text made only of digits is a port. The completed address goes through ParseListenAddress,
  // which decides on everything else, the empty string included.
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

// Help returns before any check, so it works without a command and beside options that do not go
// together; an error in an option read earlier still comes first.
ParseOutcome ParseArgs(const std::vector<std::string>& args, std::string_view controlEnv,
                       std::string_view natsEnv) {
  Gathered g;
  std::string error;
  std::vector<std::string> words = TakeOptions(args, g, error);
  if (!error.empty()) return UsageError(std::move(error));
  if (g.help) {
    ParseOutcome out;
    out.action = Action::kHelp;
    return out;
  }
  Options& o = g.o;
  ResolveControl(g, controlEnv);
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return UsageError("--tls-cert and --tls-key go together: give both or neither");
  }
  if (!o.tlsClientCA.empty() && o.tlsCert.empty()) {
    return UsageError("--tls-client-ca needs --tls-cert and --tls-key");
  }
  if (words.empty()) return UsageError("no command given");
  const CommandRow* row = FindCommandRow(words[0]);
  if (row == nullptr) {
    std::vector<std::string> names;
    for (const CommandRow& r : CommandRows()) names.emplace_back(r.name);
    return UsageError("unknown command: " + words[0] + DidYouMean(words[0], names));
  }
  // Must be set before the checks below, which all compare against it; until then it holds the
  // default, kPing.
  o.command = row->command;
  // CheckFilters goes first because it hands the sockets command its pids. ResolveNats must follow
  // ResolveControl and the command lookup.
  std::string e = CheckFilters(g);
  if (e.empty()) e = CheckPicksAndServe(o);
  if (e.empty()) e = ResolveNats(g, natsEnv);
  if (e.empty()) e = CheckWays(g);
  // Drops the command's own name, so that its row's reader sees only the words after it.
  words.erase(words.begin());
  if (e.empty()) e = row->arguments(row->name, words, o);
  if (!e.empty()) return UsageError(std::move(e));
  if (o.command == Command::kScan) {
    // Tested here because CheckFilters only refuses selectors given to other commands, not their
    // absence from scan.
    if (g.rules.empty()) {
      return UsageError("scan needs a selector: --pid N, --name FRAGMENT or --arg KEYWORD");
    }
    o.rule = std::move(g.rules.rule);
  }
  ParseOutcome out;
  // The action keeps its default, kRun.
  out.options = std::move(o);
  return out;
}

}  // namespace hostagent::hostctl
