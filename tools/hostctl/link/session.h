// One agent connection seen from the caller's side: a reader thread queues the messages the
// agent sends in a bounded inbox, and the console takes them one at a time with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/protocol/methods.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"
#include "pkg/rpc/transport/transport.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/link/interrupt.h"

namespace hostagent::hostctl {

// What the console accepts in the reply to a scan: far above the stream's defaults, because a
// scan of a busy host is one large result that the operator asked for. Every other message, and
// any message while no scan is awaited, is held to the stream's defaults.
inline constexpr rpc::ReadLimits kScanReplyLimits{256ull * 1024 * 1024, 16 * 1024 * 1024};

// Whether the reply to `method` may be as large as kScanReplyLimits: a scan's, or a socket
// listing's, of a busy host (the agent's method table says which).
using protocol::HasLargeReply;

// The inbox holds at most this many messages, and at most this many bytes of their texts (a
// single message larger than that is still taken when the inbox is empty). While it is full the
// reader waits, and the agent's further messages wait in the socket.
inline constexpr size_t kInboxMessages = 1024;
inline constexpr size_t kInboxBytes = 4 * 1024 * 1024;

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
  // Takes the byte stream (a plain socket, or a TLS session) and starts reading from it.
  Session(std::unique_ptr<rpc::Transport> transport, Interrupt& interrupt);
  // Shuts the stream down, waits for the reader and closes the socket.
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
  // While a reply that HasLargeReply is awaited the stream takes messages up to kScanReplyLimits.
  Result<rpc::RPCResponse> Call(const std::string& method, std::optional<json::Encodable> params,
                                timeutil::Duration timeout);

  // Raises the read limits to kScanReplyLimits (true) or sets the defaults back (false), for a
  // caller that sends a scan with Send and takes its reply from Next.
  void SetScanReplyLimits(bool raised) {
    stream_.SetReadLimits(raised ? kScanReplyLimits : rpc::ReadLimits{});
  }

  // Answers a request from the agent: the console serves no methods.
  void RefuseRequest(const rpc::RPCRequest& req);

  // What the inbox holds now and the most it has held.
  struct InboxStats {
    size_t messages = 0;
    size_t bytes = 0;
    size_t peakMessages = 0;
    size_t peakBytes = 0;
  };
  InboxStats Inbox();

 private:
  struct Queued {
    rpc::Message message;
    size_t bytes = 0;
  };

  void readLoop();

  rpc::MessageStream stream_;
  Interrupt& interrupt_;
  std::mutex mu_;
  std::condition_variable cv_;    // a message arrived, the connection ended, an interrupt
  std::condition_variable room_;  // the inbox has room, or the session is closing
  std::deque<Queued> inbox_;      // guarded by mu_
  InboxStats stats_;              // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  bool stopping_ = false;         // guarded by mu_; the destructor has begun
  Error closeErr_;                // guarded by mu_
  int64_t nextID_ = 1;            // the caller's thread only
  std::thread reader_;
};

}  // namespace hostagent::hostctl
