// Maps method names to handlers and turns each handler's outcome into the response.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/message.h"

namespace hostagent::rpc {

// What a handler returns: a result, or an error. An RPCError is sent unchanged; any other
// error is sent as -32603 with its text. When an error is set the result is ignored.
struct HandlerResult {
  json::Encodable result;  // empty: null
  std::optional<RPCError> rpcError;
  Error err;

  static HandlerResult Ok(json::Encodable r) { return HandlerResult{std::move(r), {}, {}}; }
  static HandlerResult Fail(RPCError e) { return HandlerResult{{}, std::move(e), {}}; }
  static HandlerResult Fail(Error e) { return HandlerResult{{}, {}, std::move(e)}; }
};

using HandlerFunc = std::function<HandlerResult(
    const Context& ctx, const std::shared_ptr<RPCConn>& conn, const RPCRequest& req)>;

class Router : public RequestHandler {
 public:
  Router() = default;
  void Register(const std::string& method, HandlerFunc handler);
  void Handle(const Context& ctx, const std::shared_ptr<RPCConn>& conn,
              const RPCRequest& req) override;

 private:
  std::unordered_map<std::string, HandlerFunc> handlers;
  std::shared_mutex mu;
};

inline std::shared_ptr<Router> NewRouter() {
  return std::make_shared<Router>();
}

}  // namespace hostagent::rpc
