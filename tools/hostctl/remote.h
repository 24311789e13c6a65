// The console's commands run through a serve: the request goes over the control socket and
// the serve asks the agents it holds.
#pragma once

#include "tools/hostctl/console.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

// Runs `o.command` (agents, ping, os-info, scan, call or watch) through the serve connected
// on `fd`, which it takes. With one answering agent the output is that of the one-shot command;
// with several, a merged table (or one JSON object per agent). Returns the exit status: 1 when
// any picked agent failed or the selection named an unknown agent.
int RunRemote(const Options& o, int fd, Output& io, Interrupt& interrupt);

}  // namespace hostagent::hostctl
