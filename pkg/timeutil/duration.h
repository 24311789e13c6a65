// Durations in their short text form: 5s, 1s, 100ms, 1.5s, 1m0s, 10m0s, 1h0m0s.
#pragma once

#include <chrono>
#include <string>

namespace hostagent::timeutil {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

}  // namespace hostagent::timeutil
