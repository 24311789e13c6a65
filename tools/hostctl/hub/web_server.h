// The web console's server: a read-only page and its JSON API, from the hub's loop. It holds
// the browsers' connections, reads one request at a time, checks who may ask and what the
// clients together may cost (web_gate.cc), serves the routes (web_api.cc), the event stream
// (web_events.cc) and the answers of the searches and host views it fans out through the hub
// (WebHost). A connection is known by a serial of the loop, so a fan-out's answer for a
// connection closed since finds nothing.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/tls/server.h"
#include "tools/hostctl/http/host_check.h"
#include "tools/hostctl/http/rate_limiter.h"
#include "tools/hostctl/http/request_reader.h"
#include "tools/hostctl/hub/conns.h"
#include "tools/hostctl/hub/event_loop.h"
#include "tools/hostctl/hub/limits.h"
#include "tools/hostctl/link/listener.h"

namespace hostagent::hostctl {

// The web console: a read-only page and its JSON API (see web_api.cc), served from the same loop.
struct WebOptions {
  Listener* listener = nullptr;  // null: no web console
  std::string token;             // the bearer token every /api/ request must carry; "": none
  // HTTPS: the web's own context, whose client authority (--http-client-ca) is never the
  // agents'; null: plain HTTP.
  const tls::ServerContext* tls = nullptr;
  // Names the Host header may give besides the addresses connected to, "localhost" on loopback
  // and the machine's name (see http::HostCheck).
  std::vector<std::string> allowHosts;
};

// What the web server asks of the hub: the agents known, and the fan-outs of its searches and
// host views.
class WebHost {
 public:
  virtual std::vector<AgentInfo> knownAgents() = 0;
  // A new fan-out of `method` to `picked`, not yet sent; its serial.
  virtual uint64_t newFanOut(FanOut::Sink sink, uint64_t client, std::string method,
                             std::optional<std::string> params, std::vector<AgentInfo> picked,
                             std::chrono::milliseconds timeout) = 0;
  // The fan-out of `serial`; null once it has ended.
  virtual FanOut* findCall(uint64_t serial) = 0;
  // Sends a fan-out's requests; the last answer may end it before this returns.
  virtual void sendFanOut(uint64_t serial) = 0;
  // Forgets a fan-out whose client has gone: the agents' late replies are dropped.
  virtual void dropCall(uint64_t serial) = 0;
  // Forgets a fan-out that has ended.
  virtual void eraseCall(uint64_t serial) = 0;

 protected:
  ~WebHost() = default;
};

class WebServer {
 public:
  WebServer(EventLoop& loop, WebHost& host, const HubLimits& limits, const WebOptions& web);
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Watches the listener, if any, and logs where the console is served.
  void Start();
  // Takes the connections waiting on the listener's socket `index`.
  void Accept(uint64_t index);
  void Events(uint64_t serial, uint32_t events);
  void Close(uint64_t serial, const std::string& reason) { closeWeb(serial, reason); }
  // Closes the connections past their deadlines, and runs the event streams' tick.
  void Sweep(Clock::time_point t);
  // One answer of the fan-out `call` for one of its connections.
  void Deliver(uint64_t call, FanOut& f, const Answer& a);
  // Closes every connection, at shutdown.
  void CloseAll();

 private:
  // --- web connections (web.cc)
  void admitWeb(Taken& taken);
  void webEvents(WebConn& c, uint32_t events);
  void webHandshake(WebConn& c);
  void webRead(WebConn& c);
  // Serves the requests read so far, one at a time, while output does not pile up.
  void webNext(WebConn& c);
  // Each of these may end the connection (`c` is then gone).
  void webFlush(WebConn& c);
  void sendToWeb(WebConn& c, std::string_view bytes);
  void webRespond(WebConn& c, int status, std::string_view type, std::string_view body,
                  bool keepAlive, bool headOnly,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {});
  void webError(WebConn& c, int status, std::string_view message, bool keepAlive, bool headOnly);
  // The answer now in progress has been queued whole: the next request is served (which may
  // end the connection).
  void webAnswered(WebConn& c);
  void closeWeb(uint64_t serial, const std::string& reason);
  void sweepWeb(Clock::time_point t);

  // --- who may use the web console, and the budgets all its clients share (web_gate.cc)
  // Who a new connection comes from: its local address, its user when on this host, its group
  // of clients. False when its group holds all the connections it may.
  bool webPeer(WebConn& c, int fd, const sockaddr_storage& peer);
  // Checks a request's Host and Origin, the peer's user or token and the shared budgets; false
  // when it was refused (and answered, which may end the connection).
  bool webGate(WebConn& c, const http::Request& req, bool headOnly);
  // Counts bytes of answers against the shared budget.
  void webSpent(size_t bytes);

  // --- the web console's routes (web_api.cc) and its event stream (web_events.cc)
  void webRequest(WebConn& c, http::Request req);
  void startEvents(WebConn& c, bool headOnly);
  // Starts a fleet search or a host view on `c` as `stream`; false, with 429 answered, when
  // --http-max-searches of them run already.
  bool beginWebSearch(WebConn& c, WebConn::Stream stream);
  void startSearch(WebConn& c, const std::vector<std::pair<std::string, std::string>>& query,
                   bool headOnly);
  void startHost(WebConn& c, const std::vector<std::pair<std::string, std::string>>& query,
                 bool headOnly);
  void webAnswer(WebConn& c, const FanOut& f, const Answer& a);
  void endWebCall(FanOut& f);
  // Once a second: each event stream's changed rows; every 15 s a keepalive.
  void webTick(Clock::time_point t);

  const WebOptions web_;
  EventLoop& loop_;
  WebHost& host_;
  const HubLimits& limits_;
  char buf_[64 * 1024];
  std::map<uint64_t, std::unique_ptr<WebConn>> webs_;
  size_t webSearches_ = 0;  // fleet searches and host views running
  http::RateLimiter webRate_;
  http::HostCheck webHosts_;
  std::unordered_map<std::string, size_t> webClients_;  // connections by client group
  double webBudget_ = 0;                                // bytes of answers that may still go
  Clock::time_point webBudgetAt_;                       // when webBudget_ was last refilled
  Clock::time_point lastWebTick_;
  // The fleet's rows as the last tick saw them, and the update that tick sent to the streams
  // that had been shown the tick before's rows.
  std::shared_ptr<const WebConn::Rows> webRows_;
};

}  // namespace hostagent::hostctl
