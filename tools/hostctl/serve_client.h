// A hostctl client's end of a running serve's control socket: one request, then the
// notifications and the response the serve sends back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"
#include "tools/hostctl/link/interrupt.h"

namespace hostagent::hostctl {

// The serve bounds every wait for an agent itself; this is for a serve that stops answering.
inline constexpr std::chrono::seconds kServeGrace{10};

class ServeClient {
 public:
  // Takes the connected socket `fd`. A raised `interrupt` ends any wait.
  ServeClient(int fd, Interrupt& interrupt);
  ~ServeClient();
  ServeClient(const ServeClient&) = delete;
  ServeClient& operator=(const ServeClient&) = delete;

  // Sends the request (id 1). A send that fails is told by the next Next, after anything the
  // serve sent before it hung up (a "busy" refusal comes that way).
  void Send(std::string_view method, std::optional<json::Encodable> params = std::nullopt);

  // The next message, waiting `wait` at most (nullopt: as long as it takes). The error says
  // that the serve hung up, sent nothing in time, or that the wait was interrupted (kind
  // kCanceled).
  Result<rpc::Message> Next(std::optional<std::chrono::milliseconds> wait);

 private:
  int fd_;
  Interrupt& interrupt_;
  rpc::MessageStream stream_;
  Error sendErr_;
};

}  // namespace hostagent::hostctl
