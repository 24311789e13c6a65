// The "system.os_info" handler: host name, build target and CPU count.
#pragma once

#include <memory>

#include "cli/client/handler/os/build_target.h"
#include "cli/client/handler/os/cpu_count.h"
#include "cli/client/handler/os/hostname.h"
#include "pkg/context/context.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/router/router.h"

namespace hostagent::handler {

// Answers with a protocol::OSInfoResponse built afresh; never fails. The context, connection
// and params are not looked at.
rpc::HandlerResult HandleGetOSInfo(const Context& ctx, const std::shared_ptr<rpc::RPCConn>& conn,
                                   const rpc::RPCRequest& req);

}  // namespace hostagent::handler
