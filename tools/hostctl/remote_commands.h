// The commands a client runs through a serve, each over its own control connection.
#pragma once

#include "pkg/errors/error.h"
#include "tools/hostctl/commands.h"
#include "tools/hostctl/console.h"
#include "tools/hostctl/hub/control_protocol.h"
#include "tools/hostctl/options.h"
#include "tools/hostctl/serve_client.h"

namespace hostagent::hostctl {

// What a command that sends one request asks of the agents a serve or a fleet of hubs holds.
struct CommandCall {
  const CommandDef* def = nullptr;
  // The method, params and selection of the command line; its timeout is --timeout (1 ms at
  // the least) or else kDefaultCallTimeoutMs.
  CallRequest request;
};
// The call the command line `o` makes. Fails for a command that sends no request to agents, and
// with the params' own error.
Result<CommandCall> CallOf(const Options& o);

// ping, os-info, scan and call: every picked agent's answer shown the moment it comes, then
// the closing line on the error stream.
int RunCallRemote(const Options& o, ServeClient& serve, Output& io);
// agents: the table, or one JSON line per agent; 1 when any is stale or lost.
int RunAgentsRemote(const Options& o, ServeClient& serve, Output& io);
// watch: every agent's events until interrupted; a line on the error stream for dropped ones.
int RunWatchRemote(const Options& o, ServeClient& serve, Output& io, Interrupt& interrupt);

// Prints "hostctl: MESSAGE" (sanitized) on the error stream; returns kExitFailure.
int FailRemote(Output& io, const std::string& message);

}  // namespace hostagent::hostctl
