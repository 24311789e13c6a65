// `hostctl serve`: holds every agent that dials in and answers the console's commands on a local
// control socket (see control/protocol.h), all in one event loop (see hub.h).
#pragma once

#include <ostream>

#include "pkg/tls/server.h"
#include "tools/hostctl/control/socket.h"
#include "tools/hostctl/hub/hub.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/link/listener.h"

namespace hostagent::hostctl {

// What a serve runs with besides its two sockets, read from the command line by the caller: its
// limits, the agents' TLS context (null: plain TCP), the web console (see WebOptions) and the
// fleet it joins (see FleetOptions: the NATS servers and their TLS files).
struct ServeSettings {
  HubLimits limits;
  const tls::ServerContext* tls = nullptr;
  WebOptions web;
  FleetOptions fleet;
};

// Serves with `settings` until `interrupt` is raised, then closes every connection and removes
// the control socket. Connects, disconnects and faults are logged to `log`, one line each.
// Returns the exit status. With `settings.web.listener` set, the web console is served there
// too (see hub.h).
int RunServe(const ServeSettings& settings, Listener& listener, ControlSocket& control,
             std::ostream& log, Interrupt& interrupt);

}  // namespace hostagent::hostctl
