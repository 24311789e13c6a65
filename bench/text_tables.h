// A process source for the scan that lists sockets from the text tables alone, as the agent
// did before it read them over sock_diag and as it still does where sock_diag is refused: the
// five tables of each network namespace read whole, once per scan. Everything else is the
// agent's default source. Exists to show the two sources side by side in one run.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/client/handler/process/scan_sources.h"
#include "pkg/errors/error.h"

namespace hostagent::bench {

// Like handler::DefaultGetProcesses, with the sockets from the text tables.
Result<handler::ProcessList> TextTablesGetProcesses();
// Like the targeted listing of a scan by PIDs (procinfo::ProcessesByPid), with the sockets from
// the text tables.
Result<handler::ProcessList> TextTablesByPid(std::vector<int32_t> pids);

}  // namespace hostagent::bench
