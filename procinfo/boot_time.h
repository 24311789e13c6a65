// The host's boot time in seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"

namespace hostagent::procinfo {

// From the btime line of HOST_PROC/stat, or, in a container guest, nowSeconds minus the uptime
// of HOST_PROC/uptime. Read afresh on every call.
Result<int64_t> BootTimeAt(int64_t nowSeconds);
// BootTimeAt with the wall clock's current whole second.
Result<int64_t> BootTime();

// The btime line of procRoot/stat alone, whatever the container verdict says: "wrong btime
// format", "could not find btime", or the read's error. The file is read line by line up to
// 64 MiB.
Result<int64_t> StatBtime(const std::string& procRoot);

}  // namespace hostagent::procinfo
