// Anything that takes notifications to send: the server link implements it, the heartbeat uses
// it.
#pragma once

#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"

namespace hostagent::rpc {

class RPCClient {
 public:
  virtual ~RPCClient() = default;
  virtual Error Notify(const Context& ctx, std::string_view method, json::Encodable params) = 0;
};

}  // namespace hostagent::rpc
