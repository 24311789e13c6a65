// The web console's fleet: the agents as one JSON body, and as a stream of server-sent events
// (a snapshot, then every second the rows that changed and the ones that went, or a keepalive)
// whose update is written once for every stream that was shown the same rows.
#include "pkg/json/writer.h"
#include "tools/hostctl/http/response.h"
#include "tools/hostctl/hub/hub.h"

namespace hostagent::hostctl {
namespace {

using namespace std::chrono_literals;

constexpr auto kTickEvery = 1s;
constexpr auto kKeepaliveEvery = 15s;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RowKey(const AgentInfo& a) {
  return a.id + " " + a.address;
}

std::string RowJSON(const AgentInfo& a) {
  json::Writer w;
  WriteJSON(w, a);
  return w.Take();
}

std::shared_ptr<const WebConn::Rows> RowsOf(const std::vector<AgentInfo>& known) {
  auto rows = std::make_shared<WebConn::Rows>();
  rows->reserve(known.size());
  for (const AgentInfo& a : known) rows->emplace(RowKey(a), RowJSON(a));
  return rows;
}

std::string SSEvent(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// The update from `before` to `now`'s rows (`known` gives their order); "" when nothing changed.
std::string UpdateEvent(const WebConn::Rows& before, const WebConn::Rows& now,
                        const std::vector<AgentInfo>& known) {
  json::Writer w;
  w.BeginObject();
  w.Key("now");
  w.Int(NowMillis());
  w.Key("changed");
  w.BeginArray();
  bool any = false;
  for (const AgentInfo& a : known) {
    const std::string key = RowKey(a);
    auto cur = now.find(key);
    if (cur == now.end()) continue;
    auto old = before.find(key);
    if (old != before.end() && old->second == cur->second) continue;
    w.Raw(cur->second);
    any = true;
  }
  w.EndArray();
  w.Key("removed");
  w.BeginArray();
  for (const auto& [key, row] : before) {
    if (now.count(key) != 0) continue;
    w.String(key);
    any = true;
  }
  w.EndArray();
  w.EndObject();
  return any ? SSEvent("update", w.str()) : std::string();
}

}  // namespace

std::string Hub::agentsBody(const std::vector<AgentInfo>& known) {
  json::Writer w;
  w.Reserve(known.size() * 200 + 64);
  w.BeginObject();
  w.Key("now");
  w.Int(NowMillis());
  w.Key("agents");
  w.BeginArray();
  for (const AgentInfo& a : known) WriteJSON(w, a);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void Hub::startEvents(WebConn& c, bool headOnly) {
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
  const std::vector<AgentInfo> known = knownAgents();
  c.shown = RowsOf(known);
  c.lastSent = Clock::now();
  sendToWeb(c, head + http::StreamPiece(c.chunks, SSEvent("snapshot", agentsBody(known))));
}

void Hub::webTick(Clock::time_point t) {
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
  const std::vector<AgentInfo> known = knownAgents();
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
    sendToWeb(c, http::StreamPiece(c.chunks, update));
  }
  webRows_ = rows;
}

}  // namespace hostagent::hostctl
