// What the hub keeps for each connection it holds: an agent's link (or a stranger's, until it
// proves to be an agent), a control client, and a call fanned out to several agents.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/rpc/caller.h"
#include "pkg/rpc/frame_decoder.h"
#include "pkg/tls/async_server.h"
#include "tools/hostctl/control/agents.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/http/request_reader.h"

namespace hostagent::hostctl {

using Clock = std::chrono::steady_clock;

// Bytes queued for a non-blocking socket, written as it takes them.
struct Outbox {
  std::string data;
  size_t pos = 0;
  Clock::time_point progress;  // the last write that moved bytes, or when the queue filled

  size_t size() const { return data.size() - pos; }
  bool empty() const { return pos == data.size(); }
  void Add(std::string_view bytes, Clock::time_point now) {
    if (empty()) {
      data.clear();
      pos = 0;
      progress = now;
    }
    data.append(bytes);
  }
  // Adds `bytes` unless the unsent bytes would then pass `bound` (false: nothing added). The
  // memory held, sent bytes included, stays within `bound`: before the queue grows, the bytes
  // already sent are dropped.
  bool AddWithin(std::string_view bytes, size_t bound, Clock::time_point now) {
    if (size() + bytes.size() > bound) return false;
    if (empty()) {
      data.clear();
      pos = 0;
      progress = now;
    }
    if (data.size() + bytes.size() <= data.capacity()) {
      data.append(bytes);
      return true;
    }
    const size_t want = size() + bytes.size();
    std::string next;
    next.reserve(std::min(bound, want + want / 2));
    next.append(data, pos);
    next.append(bytes);
    data.swap(next);
    pos = 0;
    return true;
  }
  // Takes `bytes` whole when nothing waits: a large message is queued without a copy.
  void Add(std::string&& bytes, Clock::time_point now) {
    if (!empty()) {
      Add(std::string_view(bytes), now);
      return;
    }
    data = std::move(bytes);
    pos = 0;
    progress = now;
  }
  // Marks `n` bytes written; gives the memory back once everything has left.
  void Took(size_t n, Clock::time_point now) {
    pos += n;
    if (n > 0) progress = now;
    if (empty()) {
      std::string().swap(data);
      pos = 0;
    }
  }
};

// What a request to an agent was for.
struct CallTag {
  enum class Kind { kHostName, kIdentity, kCall };
  Kind kind = Kind::kCall;
  uint64_t call = 0;   // kCall: the fan-out's serial
  uint32_t index = 0;  // kCall: the agent's place in it
  bool scan = false;   // its reply may be large
};

struct AgentConn {
  uint64_t serial = 0;
  int fd = -1;
  std::string address;  // "ip:port"
  std::string host;     // the ip alone
  std::unique_ptr<tls::AsyncServerConn> tls;
  bool handshaking = false;
  bool tlsWantsWrite = false;  // a TLS read needs the socket writable first
  bool held = false;           // it answered as an agent and is listed
  bool queued = false;         // it waits its turn: nothing sent, nothing read
  bool answered = false;       // it answered a first request (no longer counted unproven)
  bool knownID = false;        // its id was listed lost from a verified or long-held link
  bool gotHostName = false;
  bool gotIdentity = false;
  int64_t identityCall = 0;  // the id "system.identity" was asked with
  std::string machineID;
  AgentInfo info;
  Clock::time_point acceptedAt;
  Clock::time_point lastHeard;     // the last whole message
  Clock::time_point messageStart;  // when the message now arriving began
  rpc::FrameDecoder in;
  size_t counted = 0;  // this connection's input in the hub's total
  Outbox out;
  bool pollingOut = false;
  rpc::PendingCalls<CallTag> calls;
  int scans = 0;  // awaited scan replies
  bool strayLogged = false;
  // A large message is decoded off the loop (see replies.cc); meanwhile nothing more is read
  // from this link, so its messages keep their order.
  bool decoding = false;
  uint64_t decodeSeq = 0;      // the decode in flight; a late outcome of an older one is dropped
  size_t inDecode = 0;         // its bytes, counted in the hub's input and in its replies in flight
  std::string waiting;         // a large message waiting for room among the replies in flight
  bool charged = false;        // that message was taken from the notification budget
  uint32_t armed = 0;          // the events the loop waits for on this link
  double notifyBytes = 0;      // the notification budget left, in bytes
  Clock::time_point notifyAt;  // when the budget was last topped up
  uint64_t notifyDropped = 0;  // notifications dropped over the budget
  // Over its budget the link is not read for a while, so that a flood costs the hub no more
  // than the budget's worth of reading.
  bool quiet = false;
  Clock::time_point quietUntil;

  // Nothing more is read from the link for now.
  bool Paused() const { return decoding || !waiting.empty() || quiet; }
};

// A call fanned out to the picked agents on behalf of one control client or one web request.
struct FanOut {
  // Where the answers go: a control client's call, a web fleet search (one line per agent) or
  // one of the three answers of a web host view.
  // kFleet: a console's request through NATS, answered on its inbox `replyTo`.
  enum class Sink { kControl, kWebSearch, kWebHost, kFleet };
  uint64_t serial = 0;
  Sink sink = Sink::kControl;
  uint64_t client = 0;  // the control (or web) connection's serial
  int part = 0;         // kWebHost: which of the host view's answers
  std::string replyTo;  // kFleet
  std::string nonce;    // kFleet: the request's, echoed in every reply
  rpc::RequestID requestID;
  std::string method;
  std::optional<std::string> params;
  std::vector<AgentInfo> picked;
  std::vector<std::optional<int64_t>> ids;  // the request id at each picked agent, while awaited
  std::vector<bool> done;
  size_t remaining = 0;
  std::chrono::milliseconds timeout{0};
  Clock::time_point deadline;
  CallSummary summary;
};

struct ControlConn {
  // kRefused: told that the serve is busy; its request is read and dropped, then it is closed.
  enum class Phase { kRequest, kCall, kWatch, kClosing, kRefused };
  uint64_t serial = 0;
  int fd = -1;
  Phase phase = Phase::kRequest;
  Clock::time_point acceptedAt;
  rpc::FrameDecoder in;
  Outbox out;
  bool pollingOut = false;
  uint64_t call = 0;               // kCall: the fan-out
  std::deque<std::string> events;  // kWatch: framed events not yet queued for writing
  uint64_t eventBytes = 0;         // kWatch: their size together
  int64_t dropped = 0;             // kWatch: events dropped since the last notice
};

// A browser's (or a script's) connection to the web console. One request is served at a time;
// a fleet search, a host view and the event stream answer it over time.
struct WebConn {
  enum class Phase { kRequest, kStreaming, kClosing };
  enum class Stream { kNone, kEvents, kSearch, kHost };
  // The rows an event stream has been sent, keyed by "id address", as JSON text.
  using Rows = std::unordered_map<std::string, std::string>;

  uint64_t serial = 0;
  int fd = -1;
  std::string address;       // "ip:port"
  std::string host;          // the ip alone
  std::string local;         // the address it connected to, without port
  bool loopback = false;     // `local` is a loopback address
  std::optional<uid_t> uid;  // a peer on this host: the user owning its socket, if known
  bool trusted = false;      // that user is the hub's own or root
  std::string group;         // the client it is counted in (see http::ClientGroup)
  std::unique_ptr<tls::AsyncServerConn> tls;
  bool handshaking = false;
  bool tlsWantsWrite = false;
  http::RequestReader in;
  Outbox out;
  bool pollingOut = false;
  Phase phase = Phase::kRequest;
  Stream stream = Stream::kNone;
  bool keepAlive = false;    // after the answer now in progress
  bool chunks = true;        // a streamed body is chunked; without, it ends with the connection
  bool searching = false;    // holds one of the slots of --http-max-searches
  bool serving = false;      // inside webNext: requests are being answered
  bool headPending = false;  // a request head (or the TLS handshake) has begun, not ended
  Clock::time_point headStart;
  Clock::time_point lastActive;       // accepted, or the last answer ended
  Clock::time_point lastSent;         // kEvents: the last event or keepalive
  std::shared_ptr<const Rows> shown;  // kEvents
  std::vector<uint64_t> calls;        // kSearch, kHost: the fan-outs answering it
  // kHost: the agent and each answer (JSON text) or why it is missing.
  AgentInfo hostAgent;
  std::optional<std::string> hostParts[3];
  std::string hostErrors[3];
  int hostLeft = 0;
};

}  // namespace hostagent::hostctl
