// The console's command line: global options, one command and its arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/hub/limits.h"
#include "tools/hostctl/option_values.h"
#include "tools/hostctl/query/socket_filter.h"

namespace hostagent::hostctl {

inline constexpr std::string_view kDefaultListen = "localhost:7071";
inline constexpr timeutil::Duration kDefaultTimeout = std::chrono::seconds(30);

enum class Command { kPing, kOSInfo, kScan, kWatch, kCall, kServe, kAgents, kSockets };

// The states `agents --state` takes.
inline constexpr std::string_view kAgentStates[] = {"up", "stale", "lost"};

struct Options {
  std::string listen = std::string(kDefaultListen);
  // --listen was given: the command listens itself even when a serve runs.
  bool listenGiven = false;
  // How long to wait for the first agent, and for each answer.
  timeutil::Duration timeout = kDefaultTimeout;
  // --timeout was given: through a serve, it replaces the fan-out's own default.
  bool timeoutGiven = false;
  bool json = false;
  std::string spawnAgent;  // path of an agent to start; empty: none
  // TLS on every agent connection when tlsCert is set: the console's certificate chain and its
  // key (PEM), and the authorities a client certificate must lead to (empty: none asked for).
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCA;
  Command command = Command::kPing;
  protocol::ScanRule rule;               // scan: the selection sent to the agent
  SocketFilter sockets;                  // sockets, who-listens: the filter sent to the agent
  std::vector<std::string> agentStates;  // agents: only these states (words of kAgentStates)
  std::string method;                    // call: the method name
  std::optional<std::string> params;     // call: params as valid JSON text; nullopt: none
  // Through a running serve: the agents picked by name or address, or all of them.
  std::vector<std::string> agents;
  std::vector<std::string> allNamed;  // names whose every agent is asked
  bool all = false;
  // The serve's control socket: --control, else HOSTCTL_CONTROL; empty: the default path.
  std::string control;
  // --control or HOSTCTL_CONTROL named it: a command other than serve needs that serve.
  bool controlNamed = false;
  // serve: --control-group, a numeric group id whose members may use the control socket.
  std::optional<uint32_t> controlGroup;
  HubLimits limits;  // serve: --max-conns and the other limit options
  // serve: --http, where the web console listens ("" none). A bare port or ":port" is on
  // localhost: another interface is served only when its address is given.
  std::string http;
  std::string httpToken;  // serve: --http-token, the file of the web console's bearer token
  // serve: --http-client-ca, the authorities a browser's client certificate must lead to (the
  // web console's own; --tls-client-ca is the agents' alone).
  std::string httpClientCA;
  // serve: --http-allow-host, names the web console's Host header may give besides its own.
  std::vector<std::string> httpAllowHosts;
  // --nats, else HOSTCTL_NATS: the NATS servers ("nats://host:port", comma-separated) through
  // which serve joins a fleet of hubs, and through which a command asks every hub of it.
  std::string nats;
  // --nats-ca, --nats-cert, --nats-key: the authorities a TLS NATS server must lead to (empty:
  // the system's), and this side's certificate and key when the server asks for one.
  std::string natsCA;
  std::string natsCert;
  std::string natsKey;
  // --nats-inbox: the subject prefix of this console's reply inboxes; empty: "_INBOX.<user>"
  // when the first URL names a user with a password, else "_INBOX".
  std::string natsInbox;
  // serve: --nats-announce, how often the hub tells the fleet it is there.
  timeutil::Duration natsAnnounce = std::chrono::seconds(5);
};

// The address --http listens on for `given`: "8080" and ":8080" become "localhost:8080"; any
// other form is kept. Errors as ParseListenAddress's.
Result<std::string> WebListenAddress(std::string_view given);

struct ParseOutcome {
  enum class Action { kRun, kHelp, kUsageError };
  Action action = Action::kRun;
  Options options;
  std::string error;  // kUsageError: what is wrong, one line
};

// Parses the arguments that follow the program name. Options may stand before or after the
// command; "--" ends the options. `controlEnv` is the value of HOSTCTL_CONTROL (empty: unset),
// which names the control socket unless --control does; `natsEnv` that of HOSTCTL_NATS, which
// stands for --nats where a fleet can be asked (serve, and commands not given --control,
// --listen or --spawn-agent).
ParseOutcome ParseArgs(const std::vector<std::string>& args, std::string_view controlEnv = {},
                       std::string_view natsEnv = {});

// The names of the options ParseArgs takes besides the limit options (which LimitUsage lists),
// without their dashes.
std::vector<std::string> AcceptedOptionNames();

// The usage text, several lines, each ending in a newline.
std::string UsageText(std::string_view program);

}  // namespace hostagent::hostctl
