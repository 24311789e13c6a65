/*
 * Gathers the host name, the compiled-in target and the CPU count into one response; a host name
 * that cannot be found goes out as empty text.
 */
#include "cli/client/handler/os/os_info.h"

#include <string>
#include <utility>

#include "pkg/json/encodable.h"
#include "pkg/protocol/records.h"

namespace hostagent::handler {

rpc::HandlerResult HandleGetOSInfo(const Context&, const std::shared_ptr<rpc::RPCConn>&,
                                   const rpc::RPCRequest&) {
  protocol::OSInfoResponse info;
  info.Hostname = Hostname();
  info.OS = std::string(kBuildOS);
  info.Arch = std::string(kBuildArch);
  info.CPUs = CPUCount();
  return rpc::HandlerResult::Ok(json::Encodable::Of(std::move(info)));
}

}  // namespace hostagent::handler
