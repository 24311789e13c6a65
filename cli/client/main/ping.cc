/*
 * Answers every ping with the fixed text "pong" after logging it, without using the context,
 * connection or request.
 */
#include "cli/client/main/ping.h"

#include <string>

#include "pkg/json/encodable.h"
#include "pkg/logger/logger.h"

namespace hostagent::agent {

rpc::HandlerResult HandlePing(const Context&, const std::shared_ptr<rpc::RPCConn>&,
                              const rpc::RPCRequest&) {
  logger::Print("Received ping from server");
  return rpc::HandlerResult::Ok(json::Encodable::Of(std::string("pong")));
}

}  // namespace hostagent::agent
