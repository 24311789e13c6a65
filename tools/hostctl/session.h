// One agent connection seen from the caller's side: a reader thread queues every message the
// agent sends, and the console takes them one at a time with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/interrupt.h"

namespace hostagent::hostctl {

// What the console accepts in one message from the agent: far above the stream's defaults,
// because a scan of a busy host is one large result that the operator asked for.
inline constexpr rpc::ReadLimits kConsoleReadLimits{256ull * 1024 * 1024, 4 * 1024 * 1024};

struct Event {
  enum class Kind { kMessage, kClosed, kTimeout, kInterrupted };
  Kind kind = Kind::kTimeout;
  rpc::Message message;  // kMessage
  Error err;             // kClosed: why the connection ended
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the connected socket `fd` and starts reading from it. `interrupt` must outlive this.
  Session(int fd, Interrupt& interrupt);
  // Shuts the socket down, waits for the reader and closes the socket.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Error Send(const rpc::OutgoingMessage& msg);

  // The next message the agent sent, in arrival order; then, once the connection has ended,
  // kClosed. kTimeout once `deadline` passes (nullopt: no limit); kInterrupted when the interrupt
  // is raised.
  Event Next(std::optional<Clock::time_point> deadline);

  // Sends `method` as a request with the next id (1, 2, ...) and waits up to `timeout` for the
  // response carrying that id. Notifications and responses to other ids are skipped; a request
  // from the agent is answered with "method not found". The response may hold an RPC error.
  Result<rpc::RPCResponse> Call(const std::string& method, std::optional<json::Encodable> params,
                                timeutil::Duration timeout);

  // Answers a request from the agent: the console serves no methods.
  void RefuseRequest(const rpc::RPCRequest& req);

 private:
  void readLoop();

  rpc::MessageStream stream_;
  Interrupt& interrupt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<rpc::Message> inbox_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  Error closeErr_;                  // guarded by mu_
  int64_t nextID_ = 1;              // the caller's thread only
  std::thread reader_;
};

}  // namespace hostagent::hostctl
