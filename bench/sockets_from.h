// The scan's processes with their sockets read some other way, for benchmarks that weigh one
// way of reading sockets against another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cli/client/handler/process/scan_sources.h"
#include "pkg/errors/error.h"
#include "procinfo/process.h"
#include "procinfo/socket_entry.h"

namespace hostagent::bench {

using SocketLister = std::function<Result<std::vector<procinfo::SocketEntry>>(int32_t pid)>;

// Each process of `records` as the scan sees it, but its sockets from `list` (an empty list
// beside the error when that fails).
Result<handler::ProcessList> WithSocketsFrom(
    Result<std::vector<std::shared_ptr<procinfo::Process>>> records, SocketLister list);

}  // namespace hostagent::bench
