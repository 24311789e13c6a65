/*
 * Two detached threads work on one shared state, conn, connected and disconnectTime, guarded by
 * mu. One dials, installs the connection and sleeps until it ends; the other takes notifications
 * off the queue and tries each until it is sent, dropped or the context ends. Notify only feeds
 * that queue, so its callers never touch the connection. Start uses shared_from_this, so the
 * client must be owned by a shared_ptr, as NewClient arranges.
 */
#include "cli/client/network/client/client.h"

#include <thread>

#include "cli/client/network/client/dial.h"
#include "pkg/logger/logger.h"
#include "pkg/timeutil/duration.h"

namespace hostagent::client {
namespace {

// Pause after a lost connection, and between delivery attempts of one message.
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr auto kResendPause = std::chrono::seconds(1);

}  // namespace

// disconnectTime starts at construction, so a server that is never reached counts as down from
// then on.
Client::Client(std::string addr, std::shared_ptr<rpc::RequestHandler> handler)
    : serverAddr(std::move(addr)), router(std::move(handler)), disconnectTime(Clock::now()) {
  auto [c, cancelFn] = Context::WithCancel(Context::Background());
  ctx = c;
  cancel = cancelFn;
}

std::shared_ptr<Client> NewClient(std::string serverAddr,
                                  std::shared_ptr<rpc::RequestHandler> router) {
  return std::make_shared<Client>(std::move(serverAddr), std::move(router));
}

void Client::Start() {
  // The tasks hold the client, so it outlives them whatever its other holders do.
  std::thread([self = shared_from_this()] { self->connectLoop(); }).detach();
  std::thread([self = shared_from_this()] { self->sendLoop(); }).detach();
}

// Success means queued, not delivered: a later send failure or drop is only logged.
Error Client::Notify(const Context& callerCtx, std::string_view method, json::Encodable params) {
  return msgChan.Push(callerCtx, BufferedMsg{std::string(method), std::move(params)});
}

void Client::Stop() {
  // Cancelling before taking mu closes the gap with connectLoop: either conn is already installed
  // and is closed here, or connectLoop sees the ended context when it installs it.
  cancel();
  std::unique_lock<std::shared_mutex> lock(mu);
  if (conn) conn->Close();
}

bool Client::Connected() {
  std::shared_lock<std::shared_mutex> lock(mu);
  return connected;
}

void Client::connectLoop() {
  while (!ctx.Done()) {
    logger::Print("Connecting to server at " + serverAddr + "...");
    Result<std::unique_ptr<rpc::Transport>> dialed = DialServer(serverAddr);
    if (!dialed.ok()) {
      logger::Print("Failed to connect to server: " + dialed.err.message() + ". Retrying in " +
                    timeutil::FormatDuration(RetryInterval) + "...");
      ctx.WaitUntil(Clock::now() + RetryInterval);
      continue;
    }
    logger::Print("Connected to server");
    auto stream = std::make_unique<rpc::MessageStream>(std::move(dialed.value));
    std::shared_ptr<rpc::RPCConn> c = rpc::RPCConn::NewRPCConn(ctx, std::move(stream), router);
    {
      std::unique_lock<std::shared_mutex> lock(mu);
      conn = c;
      connected = true;
      disconnectTime.reset();
      // A Stop that came while this dial was under way found no connection to close.
      if (ctx.Done()) c->Close();
    }
    // Waits without mu, which the sender and Stop need meanwhile.
    c->Disconnected().Wait();
    logger::Print("Disconnected from server");
    {
      std::unique_lock<std::shared_mutex> lock(mu);
      conn.reset();
      connected = false;
      // Failed dials leave this time alone, so an outage is measured from the loss itself.
      disconnectTime = Clock::now();
    }
    // Keeps a server that accepts and hangs up at once from being dialled in a tight loop.
    ctx.WaitUntil(Clock::now() + kReconnectPause);
  }
}

void Client::sendLoop() {
  for (;;) {
    std::optional<BufferedMsg> msg = msgChan.Pop(ctx);
    if (!msg) return;
    processMsg(*msg);
  }
}

// Messages behind this one wait until it returns, which keeps them in order.
void Client::processMsg(const BufferedMsg& msg) {
  for (;;) {
    if (ctx.Done()) return;
    std::shared_ptr<rpc::RPCConn> c;
    bool isConnected;
    std::optional<Clock::time_point> lostAt;
    {
      std::shared_lock<std::shared_mutex> lock(mu);
      // The copied pointer keeps the connection object alive through the send, even if connectLoop
      // resets conn.
      c = conn;
      isConnected = connected;
      lostAt = disconnectTime;
    }
    if (isConnected && c) {
      Error err = c->SendNotification(Context::Background(), msg.Method, msg.Params);
      if (err.ok()) return;
      logger::Print("Failed to send message " + msg.Method + ": " + err.message());
    }
    // lostAt is empty while connected, so a failed send on a live link is retried, not dropped. By
    // default a loss 9 minutes old means another try, one 11 minutes old a drop.
    if (lostAt && Clock::now() - *lostAt > MsgDropThreshold) {
      logger::Print("Dropping message " + msg.Method + " due to long disconnect");
      return;
    }
    ctx.WaitUntil(Clock::now() + kResendPause);
  }
}

}  // namespace hostagent::client
