// Keeps the agent linked to its one server: dials, serves the server's requests through the
// request handler on each connection, notices the loss and dials again; and delivers queued
// notifications, in order, to whichever connection is current.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cli/client/network/client/bounded_queue.h"
#include "pkg/context/context.h"
#include "pkg/json/encodable.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/rpc_client.h"

namespace hostagent::client {

// One queued notification; its params are encoded when it is sent, not when it is queued.
struct BufferedMsg {
  std::string Method;
  json::Encodable Params;
};

inline constexpr size_t kQueueCapacity = 1000;

class Client : public rpc::RPCClient, public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  Client(std::string addr, std::shared_ptr<rpc::RequestHandler> handler);

  // Starts the connect and send tasks and returns at once. Called once; set the public settings
  // before.
  void Start();
  // Queues one notification, waiting while the queue is full; the caller context's error if it
  // ends first.
  Error Notify(const Context& ctx, std::string_view method, json::Encodable params) override;
  // Raises the client's context and closes the current connection; does not wait for the tasks
  // or for a write in progress.
  void Stop();

  // Pause after a failed dial.
  Duration RetryInterval = std::chrono::seconds(5);
  // How long the link may be down before queued messages are dropped.
  Duration MsgDropThreshold = std::chrono::minutes(10);

  // For tests: whether a connection is installed now.
  bool Connected();

 private:
  void connectLoop();
  void sendLoop();
  void processMsg(const BufferedMsg& msg);

  const std::string serverAddr;
  const std::shared_ptr<rpc::RequestHandler> router;
  std::shared_mutex mu;  // guards conn, connected, disconnectTime
  std::shared_ptr<rpc::RPCConn> conn;
  bool connected = false;
  std::optional<Clock::time_point> disconnectTime;  // nullopt is the zero time
  BoundedQueue<BufferedMsg> msgChan{kQueueCapacity};
  Context ctx;
  Context::CancelFunc cancel;
};

std::shared_ptr<Client> NewClient(std::string serverAddr,
                                  std::shared_ptr<rpc::RequestHandler> router);

}  // namespace hostagent::client
