/*
 * Start occupies its caller's thread, alternating between a wait on the stop signal and a
 * hand-over to Client. Stop, called from another thread, raises that signal.
 */
#include "cli/client/service/heartbeat/heartbeat.h"

#include <ctime>

#include "pkg/logger/logger.h"
#include "pkg/protocol/records.h"

namespace hostagent::heartbeat {

HeartbeatService::HeartbeatService(std::shared_ptr<RPCClient> client, std::string clientID,
                                   Duration interval)
    : Client(std::move(client)), ClientID(std::move(clientID)), Interval(interval) {}

std::unique_ptr<HeartbeatService> NewHeartbeatService(std::shared_ptr<RPCClient> client,
                                                      std::string clientID,
                                                      HeartbeatService::Duration interval) {
  return std::make_unique<HeartbeatService>(std::move(client), std::move(clientID), interval);
}

void HeartbeatService::Start() {
  using Clock = std::chrono::steady_clock;
  // Interval must be above zero, or the catch-up loop below would never get past the current time.
  Clock::time_point next = Clock::now() + Interval;
  bool tickWaiting = false;
  for (;;) {
    if (tickWaiting) {
      // A waiting tick skips the timed wait, so the stop signal is checked here instead.
      if (stopCh.Raised()) return;
      tickWaiting = false;
    } else {
      if (stopCh.WaitUntil(next)) return;
      // Stepping from the due time, not from now, keeps delays from shifting the schedule.
      next += Interval;
    }
    sendHeartbeat();
    // Ticks that fell due meanwhile: one of them waits, the rest are dropped.
    Clock::time_point now = Clock::now();
    // With a 10 s interval, a beat due at 10 s and handed over at 45 s moves next to 50 s and
    // sends one late beat at once.
    if (next <= now) {
      tickWaiting = true;
      while (next <= now) next += Interval;
    }
  }
}

void HeartbeatService::Stop() {
  stopCh.Raise();
}

void HeartbeatService::sendHeartbeat() {
  logger::Print("Sending heartbeat...");
  protocol::HeartbeatRequest beat;
  beat.Timestamp = static_cast<int64_t>(std::time(nullptr));
  beat.ClientID = ClientID;
  beat.Load = 0;
  // The background context sets no limit on this wait; an error is logged and the loop goes on.
  Error err = Client->Notify(Context::Background(), kHeartbeatMethod, json::Encodable::Of(beat));
  if (err) logger::Print("Failed to send heartbeat: " + err.message());
}

}  // namespace hostagent::heartbeat
