// Spans of time as the console shows them: "3s", "4m10s", "2h5m", "3d4h".
#pragma once

#include <cstdint>
#include <string>

namespace hostagent::hostctl {

// The two largest units of `seconds` that are not zero, e.g. "45s", "4m10s", "10m", "2h5m",
// "3d4h"; "0s" for 0 and anything below.
std::string FormatAge(int64_t seconds);

}  // namespace hostagent::hostctl
