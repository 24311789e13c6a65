// The liveness settings both ends of an agent's link put on their TCP socket.
#pragma once

namespace hostagent::ip {

inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 9;
// Keep-alive probes go out only while nothing waits for an acknowledgement. With a heartbeat
// every few seconds there nearly always is something, and a peer that vanished would then be
// noticed only when retransmission gives up, a quarter of an hour later. Unacknowledged data
// therefore gets the same budget as the probes: the idle time plus every probe's interval.
inline constexpr int kUserTimeoutMillis =
    (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;

// Sets TCP_NODELAY, keep-alive with the values above and the user timeout on the connected
// socket `fd`. Best effort: a setting the kernel refuses is left as it was.
void SetLinkOptions(int fd);

}  // namespace hostagent::ip
