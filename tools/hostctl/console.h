// The console's run: wait for an agent, run one command (or watch), and report.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

#include "pkg/tls/server.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/link/listener.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

struct Output {
  std::ostream& out;  // results
  std::ostream& err;  // progress lines and errors
  size_t width = 0;   // cut table lines to this many columns; 0: no limit
};

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// sockets and who-listens: nothing matched (kExitFailure's value), or an agent, the serve or the
// console failed, which wins over a match and over no match.
inline constexpr int kExitNoMatch = 1;
inline constexpr int kExitAgentFailed = 3;
// Told, with kExitFailure, when a write to standard output fails (its reader has gone).
inline constexpr std::string_view kOutputFailed = "cannot write to standard output";

// The status of a run of `o.command` that failed before or while asking: kExitAgentFailed for
// sockets, kExitFailure for the others.
int FailureStatus(const Options& o);

// Runs `o.command` against the first agent that connects to `listener`, starting the agent
// first when `o.spawnAgent` is set. Returns the exit status. `interrupt` ends any wait. With
// `tls`, every connection runs a TLS server handshake first; one that fails is reported and the
// console waits for the next agent.
int RunConsole(const Options& o, Listener& listener, Output& io, Interrupt& interrupt,
               const tls::ServerContext* tls = nullptr);

}  // namespace hostagent::hostctl
