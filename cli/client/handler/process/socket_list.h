// The "socket.list" method: every socket of the host, with its real addresses and the
// processes that hold it, filtered by port, state, protocol and holder.
#pragma once

#include <memory>

#include "pkg/context/context.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/router/router.h"

namespace hostagent::handler {

// Lists the host's sockets (procinfo::ListHostSockets) under the process root of the
// environment, keeps those that pass the request's filter (protocol::SocketFilter) and answers
// a protocol::SocketListResponse; holders are named as a scan names its processes. Params that
// do not decode answer -32602. The context and the connection are not used.
rpc::HandlerResult HandleSocketList(const Context& ctx, const std::shared_ptr<rpc::RPCConn>& conn,
                                    const rpc::RPCRequest& req);

}  // namespace hostagent::handler
