#include "tools/hostctl/option_rows.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "tools/hostctl/http/host_check.h"
#include "tools/hostctl/limit_options.h"
#include "tools/hostctl/link/listener.h"
#include "tools/hostctl/nats/url.h"
#include "tools/hostctl/option_values.h"

namespace hostagent::hostctl {

void RuleBuilder::AddPID(int32_t pid) {
  if (!rule.PIDs) rule.PIDs.emplace();
  rule.PIDs->push_back(pid);
}

void RuleBuilder::AddName(std::string name) {
  if (!rule.Processes) rule.Processes.emplace();
  rule.Processes->push_back(protocol::ProcessRule{std::move(name), {}});
  lastRuleOpen = true;
}

void RuleBuilder::AddArg(std::string keyword) {
  if (lastRuleOpen) {
    rule.Processes->back().ArgKeyword = std::move(keyword);
  } else {
    if (!rule.Processes) rule.Processes.emplace();
    rule.Processes->push_back(protocol::ProcessRule{{}, std::move(keyword)});
  }
  lastRuleOpen = false;
}

namespace {

using Value = const std::string&;

std::string Flag(std::string_view name, Value, Gathered& g) {
  if (name == "h" || name == "help") g.help = true;
  if (name == "json") g.o.json = true;
  if (name == "all") g.o.all = true;
  if (name == "listening") {
    g.o.sockets.listening = true;
    g.socketFilter = "--listening";
  }
  return "";
}

// The options that name a file, and the field each fills.
constexpr std::pair<std::string_view, std::string Options::*> kFiles[] = {
    {"tls-cert", &Options::tlsCert},
    {"tls-key", &Options::tlsKey},
    {"tls-client-ca", &Options::tlsClientCA},
    {"http-token", &Options::httpToken},
    {"http-client-ca", &Options::httpClientCA},
    {"nats-ca", &Options::natsCA},
    {"nats-cert", &Options::natsCert},
    {"nats-key", &Options::natsKey},
};

std::string File(std::string_view name, Value v, Gathered& g) {
  if (v.empty()) return "--" + std::string(name) + " needs a file name";
  for (const auto& [file, field] : kFiles) {
    if (file == name) g.o.*field = v;
  }
  if (name.starts_with("nats-")) g.natsTLSGiven = "--" + std::string(name);
  return "";
}

std::string Listen(std::string_view, Value v, Gathered& g) {
  if (v.empty()) return "--listen needs an address such as 127.0.0.1:7071";
  // A bare port is on loopback, as for --http.
  std::string addr = v.find_first_not_of("0123456789") == std::string::npos ? "localhost:" + v : v;
  // The form is checked here, so that a malformed address is a usage error; resolving and
  // binding it come later.
  if (Result<ListenAddress> a = ParseListenAddress(addr); !a.ok()) return a.err.message();
  g.o.listen = std::move(addr);
  g.o.listenGiven = true;
  return "";
}

std::string Timeout(std::string_view, Value v, Gathered& g) {
  Result<timeutil::Duration> d = ParseDuration(v);
  if (!d.ok()) return "--timeout: " + d.err.message();
  g.o.timeout = d.value;
  g.o.timeoutGiven = true;
  return "";
}

std::string SpawnAgent(std::string_view, Value v, Gathered& g) {
  if (v.empty()) return "--spawn-agent needs the path of the agent";
  g.o.spawnAgent = v;
  return "";
}

std::string Pid(std::string_view, Value v, Gathered& g) {
  int32_t pid = 0;
  if (Error e = ReadPID(v, &pid)) return "--" + e.message();
  g.rules.AddPID(pid);
  return "";
}

std::string Name(std::string_view, Value v, Gathered& g) {
  g.rules.AddName(v);
  return "";
}

std::string Arg(std::string_view, Value v, Gathered& g) {
  g.rules.AddArg(v);
  return "";
}

// A socket's state or an agent's, as the command turns out to be: read once it is known.
std::string State(std::string_view, Value v, Gathered& g) {
  g.stateWords.push_back(v);
  return "";
}

std::string Port(std::string_view, Value v, Gathered& g) {
  uint32_t port = 0;
  if (Error e = ReadPort(v, &port)) return "--" + e.message();
  g.o.sockets.ports.push_back(port);
  g.socketFilter = "--port";
  return "";
}

std::string Proto(std::string_view, Value v, Gathered& g) {
  std::string proto;
  if (Error e = ReadProto(v, &proto)) return "--" + e.message();
  g.o.sockets.protos.push_back(std::move(proto));
  g.socketFilter = "--proto";
  return "";
}

// An agent picked by --agent, or a name by --all-named.
std::string Pick(std::string_view name, Value v, Gathered& g) {
  const bool agent = name == "agent";
  if (v.empty()) {
    return agent ? "--agent needs an id, a host name or an address"
                 : "--all-named needs a host name";
  }
  (agent ? g.o.agents : g.o.allNamed).push_back(v);
  return "";
}

std::string Control(std::string_view, Value v, Gathered& g) {
  if (v.empty()) return "--control needs the path of a control socket";
  g.o.control = v;
  g.controlGiven = true;
  return "";
}

std::string ControlGroup(std::string_view, Value v, Gathered& g) {
  int32_t gid = 0;
  // A number, as the kernel reports a peer's groups: a static program looks up no names.
  if (v == "0") {
    g.o.controlGroup = 0;
  } else if (ParsePID(v, &gid)) {
    g.o.controlGroup = static_cast<uint32_t>(gid);
  } else {
    return "--control-group needs a numeric group id, not \"" + v + "\"";
  }
  return "";
}

std::string Http(std::string_view, Value v, Gathered& g) {
  auto addr = WebListenAddress(v);
  if (!addr.ok()) return "--http: " + addr.err.message();
  g.o.http = std::move(addr.value);
  return "";
}

std::string HttpAllowHost(std::string_view, Value v, Gathered& g) {
  // Repeatable, and each may list several names separated by commas.
  std::string_view rest = v;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    if (Error e = http::CheckAllowedHostName(one)) return "--http-allow-host: " + e.message();
    g.o.httpAllowHosts.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return "";
}

std::string Nats(std::string_view, Value v, Gathered& g) {
  if (auto urls = nats::ParseUrls(v); !urls.ok()) return "--nats: " + urls.err.message();
  g.o.nats = v;
  return "";
}

std::string NatsInbox(std::string_view, Value v, Gathered& g) {
  if (!nats::SubjectPrefixOK(v)) {
    return "--nats-inbox: a subject prefix such as _INBOX.alice (letters, digits, _ and -, "
           "dot-separated)";
  }
  g.o.natsInbox = v;
  return "";
}

std::string NatsAnnounce(std::string_view, Value v, Gathered& g) {
  Result<timeutil::Duration> d = ParseDuration(v);
  if (!d.ok()) return "--nats-announce: " + d.err.message();
  if (d.value < std::chrono::milliseconds(100) || d.value > std::chrono::minutes(10)) {
    return "--nats-announce: from 100ms to 10m";
  }
  g.o.natsAnnounce = d.value;
  g.announceGiven = true;
  return "";
}

std::string Limit(std::string_view name, Value v, Gathered& g) {
  if (Error e = SetLimit(name, v, g.o.limits)) return e.message();
  if (g.limitGiven.empty()) g.limitGiven = "--" + std::string(name);
  return "";
}

// The order is that in which a mistyped option is matched.
constexpr OptionRow kOptions[] = {
    {"listen", true, Listen},
    {"timeout", true, Timeout},
    {"json", false, Flag},
    {"spawn-agent", true, SpawnAgent},
    {"pid", true, Pid},
    {"name", true, Name},
    {"arg", true, Arg},
    {"tls-cert", true, File},
    {"tls-key", true, File},
    {"tls-client-ca", true, File},
    {"help", false, Flag},
    {"h", false, Flag},
    {"agent", true, Pick},
    {"all", false, Flag},
    {"control", true, Control},
    {"all-named", true, Pick},
    {"port", true, Port},
    {"state", true, State},
    {"proto", true, Proto},
    {"listening", false, Flag},
    {"control-group", true, ControlGroup},
    {"http", true, Http},
    {"http-token", true, File},
    {"nats", true, Nats},
    {"nats-ca", true, File},
    {"nats-cert", true, File},
    {"nats-key", true, File},
    {"nats-announce", true, NatsAnnounce},
    {"nats-inbox", true, NatsInbox},
    {"http-allow-host", true, HttpAllowHost},
    {"http-client-ca", true, File},
};

}  // namespace

const OptionRow* FindOptionRow(std::string_view name) {
  static constexpr OptionRow kLimit{"", true, Limit};
  for (const OptionRow& row : kOptions) {
    if (row.name == name) return &row;
  }
  return IsLimitOption(name) ? &kLimit : nullptr;
}

std::vector<std::string> AcceptedOptionNames() {
  std::vector<std::string> names;
  for (const OptionRow& row : kOptions) names.emplace_back(row.name);
  return names;
}

}  // namespace hostagent::hostctl
