// What the hub keeps across restarts: one record per admitted host, and the events of its
// history (state changes and listeners that appeared or went away). Times are milliseconds since
// the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostagent::hostctl::store {

// The host's last identity facts, as its agent reported them.
struct HostFacts {
  std::string machineId;
  std::string bootId;
  std::string agentVersion;
  std::string kernel;
  std::string osName;
  int64_t bootTime = 0;  // ms since the epoch; 0 when unknown
};

struct HostRecord {
  std::string id;
  std::string trust;
  std::vector<std::string> names;      // every name it was seen under, each once
  std::vector<std::string> addresses;  // every address it was seen from, each once
  HostFacts facts;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  std::string lastHub;
  std::string state;  // up, stale, lost, down, conflict
};

enum class EventKind { kState, kListener };

// "state" or "listener", as stored and as typed after --kind.
const char* EventKindName(EventKind k);
std::optional<EventKind> EventKindOf(const std::string& name);

struct Event {
  int64_t seq = 0;  // assigned by the store, in the order events were written
  int64_t time = 0;
  std::string host;
  EventKind kind = EventKind::kState;
  // A state event: connected, stale, lost, down, reconnected, new boot, conflict, forgotten.
  // A listener event: appeared or gone.
  std::string what;
  // A state event's states before and after (either may be empty).
  std::string from;
  std::string to;
  // A listener event's socket and holder.
  std::string proto;
  std::string address;
  int port = 0;
  int64_t pid = 0;
  std::string process;
};

// The events a query asks for; an unset field does not filter. Newest `limit` events, returned
// oldest first.
struct EventQuery {
  std::optional<int64_t> since;  // time >= since
  std::optional<int64_t> until;  // time < until
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<EventKind> kind;
  size_t limit = 1000;
};

// What retention removes: events older than `before` (0: none by age), then the oldest events
// beyond `maxRows` (0: no cap).
struct TrimPolicy {
  int64_t before = 0;
  uint64_t maxRows = 0;
};

struct TrimReport {
  uint64_t byAge = 0;
  uint64_t bySize = 0;
  uint64_t left = 0;
};

}  // namespace hostagent::hostctl::store
