// The console's commands run through a serve: the request goes over the control socket and
// the serve asks the agents it holds.
#pragma once

#include "tools/hostctl/console.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

// Runs `o.command` (agents, ping, os-info, scan, call or watch) through the serve connected
// on `fd`, which it takes. Each picked agent's answer is printed the moment it comes: a table
// row, or one JSON object per agent, whether one agent or many are picked. Returns the exit
// status: 0 only when every picked agent answered with a result (agents: when none is stale
// or lost).
int RunRemote(const Options& o, int fd, Output& io, Interrupt& interrupt);

}  // namespace hostagent::hostctl
