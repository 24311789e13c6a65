// The handler of "ping", the server's liveness check.
#pragma once

#include <memory>

#include "pkg/context/context.h"
#include "pkg/rpc/router/router.h"

namespace hostagent::agent {

// Logs "Received ping from server" and answers "pong"; the params are never looked at.
rpc::HandlerResult HandlePing(const Context& ctx, const std::shared_ptr<rpc::RPCConn>& conn,
                              const rpc::RPCRequest& req);

}  // namespace hostagent::agent
