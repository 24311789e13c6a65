// The "process.scan" method: select processes by PID or by name and command-line rules and
// report each one's facts and sockets.
#pragma once

#include <memory>

#include "pkg/context/context.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/router/router.h"

namespace hostagent::handler {

// Lists the processes (ProcessesForScan) and the host address through GetLocalIP, keeps the
// processes that the request's rule selects and answers a protocol::ScanResponse. The context
// and the connection are not used: once started, a scan runs to its end.
rpc::HandlerResult HandleScan(const Context& ctx, const std::shared_ptr<rpc::RPCConn>& conn,
                              const rpc::RPCRequest& req);

}  // namespace hostagent::handler
