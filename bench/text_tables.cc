#include "bench/text_tables.h"

#include <memory>
#include <utility>

#include "bench/sockets_from.h"
#include "procinfo/net_table.h"
#include "procinfo/process.h"
#include "procinfo/socket_scanner.h"

namespace hostagent::bench {
namespace {

// The sockets of every process of one listing from the text tables alone, through one scanner
// per listing, as a session's.
Result<handler::ProcessList> Wrap(Result<std::vector<std::shared_ptr<procinfo::Process>>> records) {
  auto scanner = std::make_shared<procinfo::SocketScanner>(procinfo::DefaultTableReader(), nullptr);
  return WithSocketsFrom(std::move(records), [scanner](int32_t pid) { return scanner->List(pid); });
}

}  // namespace

Result<handler::ProcessList> TextTablesGetProcesses() {
  return Wrap(procinfo::Processes(std::make_shared<procinfo::ScanSession>()));
}

Result<handler::ProcessList> TextTablesByPid(std::vector<int32_t> pids) {
  return Wrap(procinfo::ProcessesByPid(std::move(pids), std::make_shared<procinfo::ScanSession>()));
}

}  // namespace hostagent::bench
