// The two inputs of a process scan, replaceable (before any thread starts) by code that wants
// the scan to see other processes or another host address, such as tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/client/handler/process/process_interface.h"
#include "pkg/errors/error.h"

namespace hostagent::handler {

using ProcessList = std::vector<std::shared_ptr<ProcessInterface>>;

// The host's processes in ascending PID order. Default: DefaultGetProcesses.
extern std::function<Result<ProcessList>()> GetProcesses;
// The host's IPv4 address as dotted text. Default: the local address discovery of utils/ip.
extern std::function<Result<std::string>()> GetLocalIP;

// Lists the processes of the process root, each wrapped in a RealProcess; the wrappers of one
// list share one scan session, which goes away with the list.
Result<ProcessList> DefaultGetProcesses();

}  // namespace hostagent::handler
