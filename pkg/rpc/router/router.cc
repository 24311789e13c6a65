#include "pkg/rpc/router/router.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/logger/logger.h"
#include "pkg/rpc/router/stack_trace.h"

namespace hostagent::rpc {
namespace {

// Sends the handler's outcome for a request: its RPCError unchanged, any other error as an
// internal error with the error's text, otherwise the result (null when empty).
void Reply(const Context& ctx, const std::shared_ptr<RPCConn>& conn, const RPCRequest& req,
           const HandlerResult& out) {
  if (out.rpcError || out.err) {
    RPCError e = out.rpcError ? *out.rpcError : RPCError{kInternalError, out.err.message(), {}};
    if (Error err = conn->SendError(ctx, req.id, e)) {
      logger::Error("Failed to reply error: ", err);
    }
    return;
  }
  if (Error err = conn->SendResult(ctx, req.id, out.result)) {
    logger::Error("Failed to reply success: ", err);
  }
}

// Reports a handler that failed instead of returning, and answers a request with an internal
// error. Called from inside the catch block so the trace is that of the handling thread.
void Recover(const Context& ctx, const std::shared_ptr<RPCConn>& conn, const RPCRequest& req,
             const char* what) {
  try {
    logger::Error("Panic in handler for " + req.method + ": " + std::string(what) +
                  "\nStack: " + CurrentStackTrace());
    if (req.notification) return;
    conn->SendError(ctx, req.id,
                    RPCError{kInternalError, std::string("internal error: ") + what, {}});
  } catch (...) {
    // Nothing more can be done; the read task must go on.
  }
}

}  // namespace

void Router::Register(const std::string& method, HandlerFunc handler) {
  std::unique_lock<std::shared_mutex> lock(mu);
  handlers[method] = std::move(handler);
}

void Router::Handle(const Context& ctx, const std::shared_ptr<RPCConn>& conn,
                    const RPCRequest& req) {
  HandlerFunc handler;
  bool found = false;
  {
    std::shared_lock<std::shared_mutex> lock(mu);
    auto it = handlers.find(req.method);
    if (it != handlers.end()) {
      handler = it->second;
      found = true;
    }
  }

  if (!found) {
    if (req.notification) return;
    RPCError e{kMethodNotFound, "method not found: " + req.method, {}};
    if (Error err = conn->SendError(ctx, req.id, e)) {
      logger::Error("Failed to reply method not found: ", err);
    }
    return;
  }

  try {
    HandlerResult out = handler(ctx, conn, req);
    if (req.notification) return;
    Reply(ctx, conn, req, out);
  } catch (const std::exception& e) {
    Recover(ctx, conn, req, e.what());
  } catch (...) {
    Recover(ctx, conn, req, "unknown error");
  }
}

}  // namespace hostagent::rpc
