// The two inputs of a process scan, replaceable (before any thread starts) by code that wants
// the scan to see other processes or another host address, such as tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/client/handler/process/process_interface.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"

namespace hostagent::handler {

using ProcessList = std::vector<std::shared_ptr<ProcessInterface>>;

// The host's processes in ascending PID order. Default: DefaultGetProcesses.
extern std::function<Result<ProcessList>()> GetProcesses;
// The host's IPv4 address as dotted text. Default: the local address discovery of utils/ip.
extern std::function<Result<std::string>()> GetLocalIP;

// Lists the processes of the process root, each wrapped in a RealProcess; the wrappers of one
// list share one scan session, which goes away with the list.
Result<ProcessList> DefaultGetProcesses();

// The process list that a scan of `rule` walks. While GetProcesses holds its default and the
// rule has no command-line rules, the rule can select no process but those of its PIDs: the list
// then holds only those (procinfo::ProcessesByPid), which is what the default listing would
// have given them, in the same order, and the scan's answer is the same. Otherwise, and
// whenever GetProcesses was replaced, it is GetProcesses().
Result<ProcessList> ProcessesForScan(const protocol::ScanRule& rule);

}  // namespace hostagent::handler
