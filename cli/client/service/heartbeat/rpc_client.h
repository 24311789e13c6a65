// What the heartbeat needs of its sender: one way to hand over a notification.
#pragma once

#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"

namespace hostagent::heartbeat {

class RPCClient {
 public:
  virtual ~RPCClient() = default;
  virtual Error Notify(const Context& ctx, std::string_view method, json::Encodable params) = 0;
};

}  // namespace hostagent::heartbeat
