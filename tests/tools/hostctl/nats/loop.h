// Drives NATS clients the way the hub's loop does: one thread, poll on each client's socket for
// what it wants, ticks by its deadline; for a test, until a condition holds or a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "tools/hostctl/nats/client.h"

namespace hostagent::nats {

// Runs `clients` until `done()` is true (checked after every step) or `timeout` passes; false
// on the timeout.
bool RunUntil(const std::vector<Client*>& clients, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `clients` for `d`, whatever happens.
void RunFor(const std::vector<Client*>& clients, std::chrono::milliseconds d);

}  // namespace hostagent::nats
