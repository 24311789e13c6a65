/*
 * Pairs a process listing made under a new ScanSession with ListProcessSockets, so each
 * Connections() call does its own socket listing.
 */
#include "bench/per_process_tables.h"

#include <memory>
#include <utility>

#include "bench/sockets_from.h"
#include "procinfo/process.h"
#include "procinfo/sockets.h"

namespace hostagent::bench {

Result<handler::ProcessList> PerProcessTablesGetProcesses() {
  return WithSocketsFrom(procinfo::Processes(std::make_shared<procinfo::ScanSession>()),
                         procinfo::ListProcessSockets);
}

}  // namespace hostagent::bench
