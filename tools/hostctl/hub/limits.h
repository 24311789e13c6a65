// The hub's limits: each a named default that `hostctl serve` options can change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hostagent::hostctl {

struct HubLimits {
  // Connections held at once, agents, strangers and control clients together.
  size_t maxConnections = 20000;
  // Connections from one address that have not yet answered the hub's first request (TLS
  // handshake or the first answer still to come).
  size_t maxUnprovenPerAddress = 64;
  // Connections from one address past that cap wait their turn, their hello not yet begun (an
  // address may be a gateway in front of thousands of agents); one more is refused. Those
  // waiting, every address together, take at most half of maxConnections.
  size_t maxQueuedPerAddress = 16384;
  // How long a connection may wait its turn before it is closed.
  std::chrono::milliseconds queueTimeout = std::chrono::seconds(60);
  // From accept to an agent held: the TLS handshake and the answers to "system.os_info" and
  // "system.identity".
  std::chrono::milliseconds helloTimeout = std::chrono::seconds(10);
  // A message, once its header has begun, must be whole within this.
  std::chrono::milliseconds messageTimeout = std::chrono::seconds(30);
  // Input buffered for one connection, unless a reply to a scan it was asked for is arriving.
  uint64_t maxInput = 1024 * 1024;
  // Input buffered for every connection together (replies in flight included).
  uint64_t maxInputTotal = 512ull * 1024 * 1024;
  // One answer to a scan or a socket listing, as sent and once written again: a scan of 10 000
  // processes is about 10 MB. A larger one is refused and the agent's link closed.
  uint64_t maxReply = 64ull * 1024 * 1024;
  // The large answers being decoded off the loop at once, all agents together (their text; the
  // text written again is about as large). One more waits, its agent unread, until room is made.
  uint64_t maxRepliesTotal = 128ull * 1024 * 1024;
  // Notifications one agent may send a second, in bytes, in bursts of up to twice as many; the
  // excess is dropped undecoded and counted, and the link is left unread for a while.
  uint64_t notifyRate = 1024 * 1024;
  // Control clients served at once; one more gets a "busy" error.
  size_t maxControlClients = 64;
  // A control client's whole request must arrive within this.
  std::chrono::milliseconds controlRequestTimeout = std::chrono::seconds(5);
  // A write to an agent that makes no progress for this long means it reads nothing.
  std::chrono::milliseconds agentSendStall = std::chrono::seconds(2);
  // A write to a control client that makes no progress for this long.
  std::chrono::milliseconds controlSendStall = std::chrono::seconds(10);
  // Output queued for one control client (streamed answers it has not read yet).
  uint64_t maxControlOutput = 256ull * 1024 * 1024;
  // Silence after which an agent is shown stale: three missed heartbeats.
  std::chrono::seconds staleAfter = std::chrono::seconds(15);
  // How long a lost agent stays listed.
  std::chrono::seconds keepLost = std::chrono::minutes(10);
  // Lost agents listed at most; past it the oldest go first (brief ones before any other).
  size_t maxLost = 20000;
  // A link that was never verified and was held less than `briefLink` leaves a "brief" lost
  // row, unless its id was listed before from a verified or long-held link: what a stranger
  // can make at will. Brief rows are bounded per address and together, oldest first.
  std::chrono::seconds briefLink = std::chrono::minutes(10);
  size_t maxLostBrief = 256;
  size_t maxLostPerAddress = 16;
  // Events queued for one watch client before newer ones are dropped (and counted).
  size_t watchBacklog = 4096;
  // Bytes held for one watch client, its queued events and its unsent output together; an
  // event that would pass it is dropped (and counted). 64 watchers at most hold 256 MiB.
  uint64_t watchBacklogBytes = 4ull * 1024 * 1024;

  // The web console (serve --http):
  // Its connections at once; one more is accepted and closed at once.
  size_t maxWebConnections = 256;
  // Fleet searches and host views running at once, across every browser; one more gets 429.
  size_t maxWebSearches = 4;
  // A request head, once begun (or a TLS handshake, once accepted), must be whole within this.
  std::chrono::milliseconds webHeadTimeout = std::chrono::seconds(10);
  // A connection with no request in progress is closed after this.
  std::chrono::milliseconds webIdleTimeout = std::chrono::seconds(30);
  // Requests a second from one client address, in bursts of up to twice as many.
  size_t webRate = 20;
  // Output held for one web connection, sent or not (a browser that does not read is closed).
  uint64_t maxWebOutput = 32ull * 1024 * 1024;
  // Web connections from one client: an address, an IPv6 /64, or on this host one user (the
  // hub's own user and root are not counted). One more is accepted and closed at once.
  size_t maxWebPerClient = 32;
  // Web requests being answered at once across every client (an answer still being sent, a
  // search or a host view running); one more gets 503.
  size_t maxWebBusy = 64;
  // Bytes of answers a second across every web client; past it, requests get 503 until the
  // budget has refilled.
  uint64_t webBytesPerSecond = 64ull * 1024 * 1024;
};

}  // namespace hostagent::hostctl
