// `hostctl serve`: holds every agent that dials in, each on its own Session, and answers the
// console's commands on a local control socket (see control_protocol.h).
#pragma once

#include <ostream>

#include "pkg/tls/server.h"
#include "tools/hostctl/hub/control_socket.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/link/listener.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

// Limits of one serve.
inline constexpr size_t kMaxControlClients = 64;    // control connections served at once
inline constexpr size_t kMaxPendingPerAgent = 256;  // requests awaiting one agent's answer
inline constexpr size_t kWatchBacklog = 4096;       // events queued for one slow watch client

// Serves until `interrupt` is raised, then closes every agent and removes the control socket.
// Connects, disconnects and faults are logged to `log`, one line each. `o.timeout` bounds the
// wait for an agent's host name on connect. Returns the exit status.
int RunServe(const Options& o, Listener& listener, ControlSocket& control, std::ostream& log,
             Interrupt& interrupt, const tls::ServerContext* tls = nullptr);

}  // namespace hostagent::hostctl
