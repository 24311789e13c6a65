// A process source for the scan that lists sockets the way a reader without a per-scan table
// cache does: each socket-holding process reads the five tables of its namespace on its own.
// Everything else is the agent's default source. Exists only to show what sharing the tables
// saves.
#pragma once

#include "cli/client/handler/process/scan_sources.h"
#include "pkg/errors/error.h"

namespace hostagent::bench {

// Like handler::DefaultGetProcesses, but Connections() calls procinfo::ListProcessSockets.
Result<handler::ProcessList> PerProcessTablesGetProcesses();

}  // namespace hostagent::bench
