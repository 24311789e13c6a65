// One JSON-RPC connection over one socket: a read task that hands each request to the request
// handler in arrival order, sends that never interleave, and a disconnect signal raised once.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/context/signal.h"
#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"

namespace hostagent::rpc {

class RPCConn;

// Anything that takes the requests and notifications a connection reads.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual void Handle(const Context& ctx, const std::shared_ptr<RPCConn>& conn,
                      const RPCRequest& req) = 0;
};

// The shared error of a send or close on a closed connection (kind kConnClosed).
const Error& ErrConnClosed();

class RPCConn : public std::enable_shared_from_this<RPCConn> {
 public:
  // Creates the connection, open, and starts its read task at once. The read task holds the
  // connection until it ends, so the connection outlives every other holder's release.
  static std::shared_ptr<RPCConn> NewRPCConn(Context ctx, std::unique_ptr<MessageStream> stream,
                                             std::shared_ptr<RequestHandler> handler);
  ~RPCConn();

  Error SendResult(const Context& ctx, const RequestID& id, const json::Encodable& result);
  Error SendError(const Context& ctx, const RequestID& id, const RPCError& error);
  // An empty `params` leaves the "params" member out.
  Error SendNotification(const Context& ctx, std::string_view method,
                         const json::Encodable& params);

  // Closes without a cause; ErrConnClosed() when already closed.
  Error Close();
  // Raised exactly once, when the connection closes for any reason.
  const Signal& Disconnected() const { return disconnected_; }

 private:
  RPCConn(Context ctx, std::unique_ptr<MessageStream> stream,
          std::shared_ptr<RequestHandler> handler);
  void ReadLoop();
  Error CloseWithCause(const Error* cause);
  Error Send(const OutgoingMessage& msg);

  Context ctx_;
  std::unique_ptr<MessageStream> stream_;
  std::shared_ptr<RequestHandler> handler_;
  std::mutex stateMu_;  // guards closed_ and the raising of disconnected_
  bool closed_ = false;
  std::mutex sendMu_;  // held across each whole send
  Signal disconnected_;
};

}  // namespace hostagent::rpc
