// watch through a serve: the events of every agent it holds, until interrupted.
#include <string>
#include <variant>

#include "pkg/protocol/decode_results.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/remote_commands.h"
#include "tools/hostctl/show/json_text.h"
#include "tools/hostctl/show/render.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

// Words one event, without the agent's name. Anything neither "connected" nor "disconnected" is
// taken as a notification and told apart by its method.
std::string EventText(const WatchEvent& e) {
  if (e.event == "connected") return EventLine(e.time, "agent connected from " + e.address);
  if (e.event == "disconnected") {
    return EventLine(e.time, "agent " + e.address + " disconnected (" + e.reason + ")");
  }
  if (e.method == "system.heartbeat") {
    auto hb = protocol::DecodeHeartbeat(e.params.value_or("null"));
    // This line carries the heartbeat's own timestamp; the other lines carry the time of the
    // event.
    if (hb.ok()) return HeartbeatLine(hb.value);
    return EventLine(e.time, "heartbeat with bad params: " + hb.err.message());
  }
  return EventLine(e.time, "notification " + e.method + " " + e.params.value_or("(no params)"));
}

// "web-1 [ID]: " before an event; the id alone for an agent without a name.
std::string Who(const WatchEvent& e) {
  std::string who = Sanitize(e.agent);
  if (!e.id.empty()) who += (who.empty() ? "[" : " [") + Sanitize(e.id) + "]";
  return who + ": ";
}

}  // namespace

// Runs until an interrupt, a lost connection, an error response or a failed write to the output;
// only the interrupt counts as success.
int RunWatchRemote(const Options& o, ServeClient& serve, Output& io, Interrupt& interrupt) {
  io.err << "watching the agents of the serve ...\n";
  io.err.flush();
  serve.Send("watch");
  bool watching = false;
  for (;;) {
    // Until the response comes, each wait is limited to kServeGrace. After it silence is normal,
    // as agents may have nothing to report, so the wait has no limit.
    auto m = serve.Next(watching ? std::nullopt : std::optional(kServeGrace));
    // An interrupt also reaches here as an error from Next, so it is told apart first: it is the
    // ordinary way to end a watch.
    if (!m.ok()) return interrupt.Raised() ? kExitOK : FailRemote(io, m.err.message());
    if (auto* r = std::get_if<rpc::RPCResponse>(&m.value)) {
      if (r->error) return FailRemote(io, r->error->message);
      watching = true;
      continue;
    }
    const auto& n = std::get<rpc::RPCRequest>(m.value);
    if (n.method == "dropped") {
      auto count = DecodeDroppedCount(n.params.value_or("null"));
      // A count that does not decode is passed over, and the watch goes on.
      if (count.ok()) {
        io.err << "hostctl: " << count.value << " event" << (count.value == 1 ? "" : "s")
               << " dropped: this console fell behind the serve\n";
        io.err.flush();
      }
      continue;
    }
    if (n.method != "event") continue;
    if (o.json) {
      // The params are printed without decoding, so members that WatchEvent does not hold still
      // reach the reader.
      io.out << SanitizeJSON(n.params.value_or("null")) << '\n';
    } else {
      auto e = DecodeWatchEvent(n.params.value_or("null"));
      // One malformed event is skipped and does not end the watch.
      if (!e.ok()) continue;
      io.out << Who(e.value) << EventText(e.value) << '\n';
    }
    io.out.flush();
    // Whoever read the output has gone (a closed pipe, say): nobody sees the events any more.
    if (!io.out) return FailRemote(io, std::string(kOutputFailed));
  }
}

}  // namespace hostagent::hostctl
