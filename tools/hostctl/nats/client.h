// A NATS client for a single-threaded event loop. It owns one non-blocking socket at a time and
// never waits: the owner watches Fd() for what WantsRead()/WantsWrite() say, calls
// HandleReadable()/HandleWritable() when it is ready, and Tick() by NextDeadline() at the latest.
// The socket changes on every redial, so the owner compares Fd() and the wants with what it has
// registered after each call into the client (a level-triggered registration is assumed; an
// error or hang-up event is handed to either call).
//
// Handlers run inside those calls. They may publish, subscribe, unsubscribe, request and close,
// but must not destroy the client.
//
// After a lost link the client redials by itself, with a growing pause, through the servers it
// was given in turn, and subscribes again to everything it was subscribed to. Publishing while
// it is not connected fails at once: nothing is held back for the next link. A write toward a
// server that has gone raises SIGPIPE under TLS; the process must ignore that signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/tls/async_client.h"
#include "pkg/tls/client.h"
#include "tools/hostctl/nats/chunk.h"
#include "tools/hostctl/nats/parser.h"
#include "tools/hostctl/nats/url.h"

namespace hostagent::nats {

// The max_payload of a server that announces none: the server's own default.
inline constexpr size_t kDefaultMaxPayload = 1 << 20;

struct Options {
  std::vector<ServerUrl> servers;  // tried in turn; at least one
  std::string name = "hostctl";    // the connection's name, as the server's monitoring shows it
  // Trust and the client's own certificate for a TLS link (tls:// or a server that requires
  // TLS). An empty caFile trusts the system's store.
  tls::ClientSettings tls;
  // Bounds each address's TCP connect, and then the handshake (INFO, TLS, CONNECT to PONG).
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
  // A PING goes out after this long; a link whose last maxPingsOut PINGs are still unanswered
  // when the next is due is stale, and dropped.
  std::chrono::milliseconds pingInterval = std::chrono::seconds(30);
  int maxPingsOut = 2;
  // The pause before a redial starts here and doubles up to reconnectMaxWait, with up to a
  // quarter more at random so that many clients do not come back in step.
  std::chrono::milliseconds reconnectWait = std::chrono::milliseconds(250);
  std::chrono::milliseconds reconnectMaxWait = std::chrono::seconds(5);
  size_t maxOutput = 8 << 20;      // bytes waiting to be sent, past which Publish fails
  size_t maxPayloadCap = 8 << 20;  // the most a server's announced max_payload is believed
  // Replies to requests come to "<inboxPrefix>.<random>.<n>"; a server may allow each user its
  // own prefix only, so that no one reads another's replies.
  std::string inboxPrefix = "_INBOX";
};

enum class State {
  kIdle,           // before Start
  kConnecting,     // dialling or in the handshake
  kConnected,      // the server has answered the handshake's PING
  kReconnectWait,  // the link was lost or a dial failed; a redial is due
  kClosed,         // Close() was called
};
const char* StateName(State s);

struct Message {
  std::string subject;
  std::string reply;    // empty when no answer is wanted
  std::string headers;  // the header block, empty when the message had none
  std::string payload;
  uint64_t sid = 0;
};

class Client {
 public:
  using Clock = std::chrono::steady_clock;
  using MessageHandler = std::function<void(const Message&)>;
  // Every change of state; err says why for kReconnectWait ("nats: 127.0.0.1:4222: ...").
  using StateHandler = std::function<void(State, const Error&)>;

  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetStateHandler(StateHandler h) { onState_ = std::move(h); }
  // An -ERR that leaves the link up, such as a permissions violation.
  void SetServerErrorHandler(std::function<void(const std::string&)> h) {
    onServerError_ = std::move(h);
  }

  // Dials the first server. Fails only for options that cannot work (no server).
  Error Start(Clock::time_point now);
  // Drops the link and every pending request (their done handlers get "nats: closed"); the
  // client stays closed.
  void Close();

  // The event loop's side.
  int Fd() const { return fd_; }
  bool WantsRead() const;
  bool WantsWrite() const;
  void HandleReadable(Clock::time_point now);
  void HandleWritable(Clock::time_point now);
  void Tick(Clock::time_point now);
  // When Tick must run next (a time already past when it must run at once);
  // Clock::time_point::max() when nothing is due.
  Clock::time_point NextDeadline() const;

  State state() const { return state_; }
  // The most a message may carry (headers and payload), as the server announced it; 0 before
  // the first server has been heard.
  size_t MaxPayload() const { return maxPayload_; }
  // The server being dialled or linked to, or the next to be dialled while waiting,
  // "host:port".
  std::string ServerAddress() const;

  // Subscribes to `subject` (wildcards allowed), in queue group `queue` when not empty, now if
  // connected and again on every later link. The subscription's id, or an error for a subject
  // or queue that is not a valid token.
  Result<uint64_t> Subscribe(std::string_view subject, std::string_view queue, MessageHandler h);
  Error Unsubscribe(uint64_t sid);

  // Publishes `payload` on `subject`, with a reply subject and a header block (which must
  // start "NATS/1.0\r\n" and end with an empty line) when given. Fails when not connected, for
  // an invalid subject, a message over MaxPayload(), or when the output would pass maxOutput.
  Error Publish(std::string_view subject, std::string_view payload, std::string_view reply = {},
                std::string_view headers = {});

  // Publishes `message` as chunks (see chunk.h) that each fit MaxPayload(), all under the id
  // `id`, which must be unique to this sender (its name and a sequence number); a message that
  // fits goes as one chunk of one. Either every chunk is queued or none is: it fails, before
  // sending any, when they would not all fit in the output bound.
  Error PublishChunked(std::string_view subject, std::string_view message, std::string_view id,
                       std::string_view reply = {});

  // A request: published with a reply subject of its own under the client's inbox. Each reply
  // goes to onReply; onDone runs once at the end: ok once maxReplies replies came, an error of
  // kind kDeadlineExceeded when the timeout passed first ("nats: request timed out after 2s
  // with 3 replies"), or another error when the link was lost or the client closed. maxReplies
  // 0 takes every reply until the timeout, which then ends it with kDeadlineExceeded as well.
  struct RequestOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(2);
    size_t maxReplies = 1;
    std::string headers;
  };
  using DoneHandler = std::function<void(const Error&)>;
  Result<uint64_t> Request(std::string_view subject, std::string_view payload,
                           const RequestOptions& opts, MessageHandler onReply, DoneHandler onDone,
                           Clock::time_point now);
  // Forgets a request; its done handler does not run.
  void CancelRequest(uint64_t id);
  size_t PendingRequests() const { return requests_.size(); }

  // A fresh subject no one else will use: "<prefix>.<22 random letters and digits>".
  static std::string NewInbox(std::string_view prefix = "_INBOX");

  // Bytes waiting to be sent.
  size_t OutputPending() const { return out_.size() - outOff_; }

 private:
  enum class Phase { kNone, kTcpConnecting, kAwaitInfo, kTlsHandshake, kAwaitPong, kConnected };
  struct Sub {
    std::string subject;
    std::string queue;
    MessageHandler handler;
  };
  struct Pending {
    MessageHandler onReply;
    DoneHandler onDone;
    Clock::time_point deadline;
    std::chrono::milliseconds timeout;
    size_t maxReplies = 1;
    size_t got = 0;
  };

  void SetState(State s, const Error& err);
  void BeginDial(Clock::time_point now);
  void TryAddress(Clock::time_point now);
  void TcpConnected(Clock::time_point now);
  void DriveTls(Clock::time_point now);
  void SendConnect(Clock::time_point now);
  void Connected(Clock::time_point now);
  // Ends the link with `why` (a text without the "nats: host:port: " prefix) and schedules the
  // redial.
  void Lost(const std::string& why, Clock::time_point now);
  void CloseSocket();
  void FailRequests(const Error& err);

  // Appends to the output and sends what the socket takes now.
  void Queue(std::string_view bytes, Clock::time_point now);
  void Flush(Clock::time_point now);
  // Reads what the socket holds and handles each operation; false once the link is gone.
  bool ReadAll(Clock::time_point now);
  // False when the operation ended the link.
  bool HandleOp(Op& op, Clock::time_point now);
  Error HandleInfo(const std::string& json);
  void Deliver(const Message& m);
  void SendSub(uint64_t sid, const Sub& sub, Clock::time_point now);
  // Decrypted bytes wait in the TLS session, which no readiness event will announce.
  bool HasBufferedInput() const;
  Error EnsureInbox();

  Options opts_;
  State state_ = State::kIdle;
  Phase phase_ = Phase::kNone;
  StateHandler onState_;
  std::function<void(const std::string&)> onServerError_;

  // The link.
  int fd_ = -1;
  uint64_t generation_ = 0;  // counts links, so a handler's Close or a loss is noticed
  std::unique_ptr<tls::AsyncClientConn> tls_;
  bool useTls_ = false;
  tls::Want tlsWant_ = tls::Want::kNothing;  // what the last blocked TLS call waits for
  Parser parser_;
  std::string out_;
  size_t outOff_ = 0;
  size_t maxPayload_ = 0;
  Clock::time_point phaseDeadline_{};
  Clock::time_point nextPing_{};
  int pingsOut_ = 0;

  // The dial.
  size_t serverIndex_ = 0;
  struct Address {
    std::vector<unsigned char> bytes;  // a sockaddr
    int family = 0;
  };
  std::vector<Address> addrs_;
  size_t addrIndex_ = 0;
  std::string lastDialError_;
  Clock::time_point redialAt_{};
  std::chrono::milliseconds backoff_{0};

  std::map<uint64_t, std::shared_ptr<Sub>> subs_;
  uint64_t nextSid_ = 1;
  std::string inbox_;  // "_INBOX.<random>." once a request has been made
  uint64_t inboxSid_ = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> requests_;
  uint64_t nextRequest_ = 1;
  uint64_t jitterState_;
};

}  // namespace hostagent::nats
