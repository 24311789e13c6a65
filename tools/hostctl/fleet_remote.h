// The console's commands asked of a whole fleet of hubs through NATS (see fleet/protocol.h):
// one request, the replies of every hub gathered until each hub heard of lately has finished or
// the time is up, and the answers shown by the same renderers as through one serve.
#pragma once

#include "tools/hostctl/console.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

// Runs `o.command` (agents, ping, os-info, scan, sockets, who-listens or call) through the NATS
// servers of `o.nats`. Each answer carries its agent's hub. A hub heard of lately that did not
// answer in time is named on the error stream, and the status is then kExitAgentFailed;
// otherwise it is as through one serve.
int RunFleet(const Options& o, Output& io, Interrupt& interrupt);

}  // namespace hostagent::hostctl
