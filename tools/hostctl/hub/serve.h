// `hostctl serve`: holds every agent that dials in and answers the console's commands on a local
// control socket (see control/protocol.h), all in one event loop (see hub.h).
#pragma once

#include <ostream>

#include "pkg/tls/server.h"
#include "tools/hostctl/control/socket.h"
#include "tools/hostctl/hub/hub.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/link/listener.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

// Serves with the limits of `o.limits` until `interrupt` is raised, then closes every
// connection and removes the control socket. Connects, disconnects and faults are logged to
// `log`, one line each. Returns the exit status.
// With `web.listener` set, the web console is served there too (see hub.h).
int RunServe(const Options& o, Listener& listener, ControlSocket& control, std::ostream& log,
             Interrupt& interrupt, const tls::ServerContext* tls = nullptr,
             const WebOptions& web = {}, const FleetOptions& fleet = {});

}  // namespace hostagent::hostctl
