// Times of day in the local time zone, as the console and the hub's log lines show them.
#pragma once

#include <cstdint>
#include <string>

namespace hostagent::timeutil {

// Local time "YYYY-MM-DD HH:MM:SS" of a time in seconds since the Unix epoch; "-" when the
// time cannot be shown.
std::string FormatLocalSeconds(int64_t seconds);

}  // namespace hostagent::timeutil
