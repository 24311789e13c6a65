// The agent's startup and shutdown sequences.
#pragma once

#include <memory>
#include <string>

#include "pkg/rpc/router/router.h"

namespace hostagent::agent {

// The method step: a router with every method of the agent registered.
std::shared_ptr<rpc::Router> NewAgentRouter();

// Runs the agent against `serverAddr` until SIGINT or SIGTERM, then exits the process with
// status 0. Never returns.
[[noreturn]] void RunAgent(const std::string& serverAddr);

}  // namespace hostagent::agent
