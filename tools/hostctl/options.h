// The console's command line: global options, one command and its arguments.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/hub/limits.h"

namespace hostagent::hostctl {

inline constexpr std::string_view kDefaultListen = "localhost:7071";
inline constexpr timeutil::Duration kDefaultTimeout = std::chrono::seconds(30);

enum class Command { kPing, kOSInfo, kScan, kWatch, kCall, kServe, kAgents };

struct Options {
  std::string listen = std::string(kDefaultListen);
  // --listen was given: the command listens itself even when a serve runs.
  bool listenGiven = false;
  // How long to wait for the first agent, and for each answer.
  timeutil::Duration timeout = kDefaultTimeout;
  bool json = false;
  std::string spawnAgent;  // path of an agent to start; empty: none
  // TLS on every agent connection when tlsCert is set: the console's certificate chain and its
  // key (PEM), and the authorities a client certificate must lead to (empty: none asked for).
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCA;
  Command command = Command::kPing;
  protocol::ScanRule rule;            // scan: the selection sent to the agent
  std::string method;                 // call: the method name
  std::optional<std::string> params;  // call: params as valid JSON text; nullopt: none
  // Through a running serve: the agents picked by name or address, or all of them.
  std::vector<std::string> agents;
  std::vector<std::string> allNamed;  // names whose every agent is asked
  bool all = false;
  std::string control;  // the serve's control socket; empty: the default path
  HubLimits limits;     // serve: what the hub allows
};

struct ParseOutcome {
  enum class Action { kRun, kHelp, kUsageError };
  Action action = Action::kRun;
  Options options;
  std::string error;  // kUsageError: what is wrong, one line
};

// Parses the arguments that follow the program name. Options may stand before or after the
// command; "--" ends the options.
ParseOutcome ParseArgs(const std::vector<std::string>& args);

// The usage text, several lines, each ending in a newline.
std::string UsageText(std::string_view program);

// A positive duration such as 30s, 1.5s, 500ms, 2m or 1h30m; a bare number counts as seconds.
Result<timeutil::Duration> ParseDuration(std::string_view text);

}  // namespace hostagent::hostctl
