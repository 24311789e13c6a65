// The web console's event stream: the fleet's rows once, then once a second the rows that
// changed, and a keepalive every 15 s.
#include "tools/hostctl/http/response.h"
#include "tools/hostctl/hub/web_server.h"
#include "tools/hostctl/hub/web_stream.h"

namespace hostagent::hostctl {
namespace {

using namespace std::chrono_literals;

constexpr auto kTickEvery = 1s;
constexpr auto kKeepaliveEvery = 15s;

}  // namespace

void WebServer::startEvents(WebConn& c, bool headOnly) {
  const uint64_t serial = c.serial;
  std::string head = http::StreamHead(200, http::kEventStream, c.chunks, c.keepAlive,
                                      {{"X-Accel-Buffering", "no"}});
  if (headOnly) {
    sendToWeb(c, head);
    if (webs_.count(serial) != 0) webAnswered(c);
    return;
  }
  c.phase = WebConn::Phase::kStreaming;
  c.stream = WebConn::Stream::kEvents;
  const std::vector<AgentInfo> known = host_.knownAgents();
  c.shown = RowsOf(known);
  c.lastSent = Clock::now();
  sendToWeb(c, head + StreamPiece(c, SSEvent("snapshot", AgentsBody(known))));
}

void WebServer::webTick(Clock::time_point t) {
  if (t - lastWebTick_ < kTickEvery) return;
  lastWebTick_ = t;
  std::vector<uint64_t> streams;
  for (auto& [serial, c] : webs_) {
    if (c->stream == WebConn::Stream::kEvents) streams.push_back(serial);
  }
  if (streams.empty()) {
    webRows_.reset();
    return;
  }
  const std::vector<AgentInfo> known = host_.knownAgents();
  std::shared_ptr<const WebConn::Rows> rows = RowsOf(known);
  // Most streams were shown the last tick's rows: their update is written once for all.
  std::optional<std::string> shared;
  for (uint64_t serial : streams) {
    auto it = webs_.find(serial);
    if (it == webs_.end()) continue;
    WebConn& c = *it->second;
    // A stream that has not taken the last update yet gets the changes since together, later:
    // a slow reader holds one update at most, however long it lags.
    if (!c.out.empty()) continue;
    std::string update;
    if (webRows_ && c.shown == webRows_) {
      if (!shared) shared = UpdateEvent(*webRows_, *rows, known);
      update = *shared;
    } else {
      update = UpdateEvent(*c.shown, *rows, known);
    }
    c.shown = rows;
    if (update.empty()) {
      if (t - c.lastSent < kKeepaliveEvery) continue;
      update = ": keepalive\n\n";
    }
    c.lastSent = t;
    sendToWeb(c, StreamPiece(c, update));
  }
  webRows_ = rows;
}

}  // namespace hostagent::hostctl
