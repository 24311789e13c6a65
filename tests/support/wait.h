// How long a test waits for something that should happen.
#pragma once

#include <chrono>

namespace hostagent::support {

// Generous: the tests run on a loaded machine, and only a failing test ever waits this long.
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);

}  // namespace hostagent::support
