// Tells the server at a fixed rate that the agent is alive: every Interval one
// "system.heartbeat" notification is handed to the sender.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/context/signal.h"
#include "pkg/rpc/rpc_client.h"

namespace hostagent::heartbeat {

using rpc::RPCClient;

inline constexpr const char* kHeartbeatMethod = "system.heartbeat";

class HeartbeatService {
 public:
  using Duration = std::chrono::steady_clock::duration;

  HeartbeatService(std::shared_ptr<RPCClient> client, std::string clientID, Duration interval);

  // Runs the heartbeat loop on the calling thread until Stop. Ticks fall Interval after Start
  // and every Interval after that; no heartbeat is made at Start itself, and ticks missed while
  // a heartbeat is handed over collapse into at most one.
  void Start();
  // Closes the stop signal and returns at once.
  void Stop();

  std::shared_ptr<RPCClient> Client;
  std::string ClientID;
  Duration Interval;

 private:
  void sendHeartbeat();

  Signal stopCh;
};

std::unique_ptr<HeartbeatService> NewHeartbeatService(std::shared_ptr<RPCClient> client,
                                                      std::string clientID,
                                                      HeartbeatService::Duration interval);

}  // namespace hostagent::heartbeat
