// The web console's routes: the page's files, the fleet as JSON and as a stream of changes, a
// fleet-wide socket search streamed as hosts answer, and one host's facts, processes and
// sockets. Everything is read-only: the methods sent to agents are fixed here, and their params
// are written anew from checked query values. Every text of an agent reaches the client
// through the JSON writer.
#include <algorithm>

#include "pkg/protocol/methods.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "tools/hostctl/http/assets.h"
#include "tools/hostctl/http/auth.h"
#include "tools/hostctl/http/response.h"
#include "tools/hostctl/http/route.h"
#include "tools/hostctl/http/web_query.h"
#include "tools/hostctl/hub/web_server.h"
#include "tools/hostctl/hub/web_stream.h"
#include "tools/hostctl/link/session.h"

namespace hostagent::hostctl {
namespace {

using namespace std::chrono_literals;

// The scan a host view asks for: every process.
constexpr std::string_view kEveryProcess = R"({"rule":{"cmd_line_rules":[{}]}})";
// The host view's answers, in the order of WebConn::hostParts.
constexpr std::string_view kHostMethods[] = {"system.os_info", "process.scan", "socket.list"};
// Checked when compiling, so a misspelled method name stops the build instead of failing on each
// host view.
static_assert(std::ranges::all_of(kHostMethods, protocol::IsMethod), "a method the agent has");
// In the same order as kHostMethods. These name the members of the reply and, for parts 1 and 2,
// also the member taken from the agent's result; part 0 uses the whole result.
constexpr std::string_view kHostKeys[] = {"os_info", "processes", "sockets"};

// The member `key` of an agent's result (the whole result when `key` is empty), when the result
// is an object holding it with the type wanted ('{' or '['): looked up, never parsed again.
std::optional<std::string> ResultMember(const Answer& a, std::string_view key, char want) {
  // The spans are offsets into the result text. In {"a":[1]} the value of a begins at 5 and ends
  // at 8, so the copy is [1]. A wrong first character gives nothing, as a missing member does.
  if (!a.result || a.result->empty() || a.result->front() != '{') return std::nullopt;
  if (key.empty()) return want == '{' ? a.result : std::nullopt;
  const json::MemberSpan* m = json::FindMember(a.resultMembers, key);
  if (m == nullptr || m->end <= m->begin || (*a.result)[m->begin] != want) return std::nullopt;
  return a.result->substr(m->begin, m->end - m->begin);
}

// Why an agent gave no usable answer.
std::string Why(const Answer& a) {
  // An error the agent sent itself comes first, with its code; otherwise the hub's own reason for
  // having no answer is used.
  if (a.error) return "error " + std::to_string(a.error->code) + ": " + a.error->message;
  return a.failure;
}

// The last line of a socket search: {"done":true} and the call's summary.
std::string DoneLine(const CallSummary& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("done");
  w.Bool(true);
  WriteCallSummaryMembers(w, s);
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace

// Checks run in a fixed order: rate, gate, method, target, route, token. The rate comes first, so
// refused requests count against it too. Each failed check sends its own reply and returns, and
// `c` may be gone by then.
void WebServer::webRequest(WebConn& c, http::Request req) {
  const bool headOnly = req.method == "HEAD";
  const bool keep = req.keepAlive;
  if (!webRate_.Allow(c.group, Clock::now())) {
    loop_.logLimited("web-rate " + c.host,
                     "web client " + c.address + ": too many requests (--http-rate)");
    webError(c, 429, "too many requests from this address; try again in a moment", keep, headOnly);
    return;
  }
  if (!webGate(c, req, headOnly)) return;
  if (!http::MethodAllowed(req.method)) {
    webRespond(c, 405, http::kJSON, http::ErrorBody("only GET and HEAD are served"), keep, false,
               {{"Allow", "GET, HEAD"}});
    return;
  }
  auto target = http::ParseTarget(req.target);
  if (!target.ok()) {
    webError(c, 400, target.err.message(), keep, headOnly);
    return;
  }
  const http::Route route = target.value.route;
  if (route == http::Route::kNotFound) {
    webError(c, 404, "not found", keep, headOnly);
    return;
  }
  // Only the API routes ask for the token. The page's own files load without it, as a browser
  // cannot add the header to a plain page load.
  if (http::IsAPI(route) && !web_.token.empty() &&
      !http::BearerMatches(req.authorization, web_.token)) {
    webRespond(c, 401, http::kJSON, http::ErrorBody("a bearer token is required"), keep, headOnly,
               {{"WWW-Authenticate", "Bearer"}});
    return;
  }
  // For the streamed routes. Without chunked encoding the client can tell the end of a stream only
  // by the close, so keepalive is dropped there. Replies of known length below use `keep` instead.
  c.keepAlive = keep && req.chunks;
  c.chunks = req.chunks;
  switch (route) {
    case http::Route::kIndex:
    case http::Route::kScript:
    case http::Route::kStyle:
    case http::Route::kIcon: {
      const http::Asset* asset = http::FindAsset(target.value.path);
      if (asset == nullptr) {
        webError(c, 404, "not found", keep, headOnly);
        return;
      }
      webRespond(c, 200, asset->contentType, asset->body, keep, headOnly);
      return;
    }
    case http::Route::kAgents:
      webRespond(c, 200, http::kJSON, AgentsBody(host_.knownAgents()), keep, headOnly);
      return;
    case http::Route::kEvents:
      startEvents(c, headOnly);
      return;
    case http::Route::kSockets:
      startSearch(c, target.value.query, headOnly);
      return;
    case http::Route::kHost:
      startHost(c, target.value.query, headOnly);
      return;
    case http::Route::kNotFound:
      return;
  }
}

// Takes one of the slots shared by searches and host views. With a limit of 4, a fifth is answered
// 429 and false is returned; the caller must then leave `c` alone, since that reply may have
// closed it.
bool WebServer::beginWebSearch(WebConn& c, WebConn::Stream stream) {
  if (webSearches_ >= limits_.maxWebSearches) {
    webError(c, 429,
             std::to_string(limits_.maxWebSearches) +
                 " searches and host views run already (--http-max-searches); try again shortly",
             c.keepAlive, false);
    return false;
  }
  // Leaving the request phase stops webNext, so requests sent ahead wait until webAnswered ends
  // this stream.
  c.phase = WebConn::Phase::kStreaming;
  c.stream = stream;
  c.searching = true;
  webSearches_++;
  return true;
}

void WebServer::startSearch(WebConn& c, const http::Query& query, bool headOnly) {
  const uint64_t serial = c.serial;
  auto search = http::DecodeSocketSearch(query);
  if (!search.ok()) {
    webError(c, 400, search.err.message(), c.keepAlive, headOnly);
    return;
  }
  const std::string head = http::StreamHead(200, http::kNDJSON, c.chunks, c.keepAlive);
  // A HEAD request gets the same head but takes no slot and asks no agent.
  if (headOnly) {
    sendToWeb(c, head);
    if (webs_.count(serial) != 0) webAnswered(c);
    return;
  }
  if (!beginWebSearch(c, WebConn::Stream::kSearch)) return;
  std::vector<AgentInfo> live;
  for (AgentInfo& a : host_.knownAgents()) {
    // Lost agents are left out, so the search does not ask hosts whose link is gone.
    if (a.state != kStateLost) live.push_back(std::move(a));
  }
  // Deliver ends a call on its last answer, and with no agents none would come. The summary line
  // and the end of the stream are therefore sent at once.
  if (live.empty()) {
    sendToWeb(c, head + StreamPiece(c, DoneLine(CallSummary{})) + std::string(http::StreamEnd(c.chunks)));
    if (webs_.count(serial) != 0) webAnswered(c);
    return;
  }
  const uint64_t call = host_.newFanOut(FanOut::Sink::kWebSearch, serial, "socket.list",
                                        std::move(search.value.params), std::move(live),
                                        std::chrono::milliseconds(search.value.timeoutMs));
  // Recorded before anything is sent: if sending the head closes the connection, closeWeb finds
  // the call here and drops it.
  c.calls.push_back(call);
  sendToWeb(c, head);
  if (webs_.count(serial) == 0) return;
  // Last, because answers may arrive during the send and their lines must follow the head.
  host_.sendFanOut(call);
}

void WebServer::startHost(WebConn& c, const http::Query& query, bool headOnly) {
  const uint64_t serial = c.serial;
  auto pick = http::DecodeHostPick(query);
  if (!pick.ok()) {
    webError(c, 400, pick.err.message(), c.keepAlive, headOnly);
    return;
  }
  Selection selection;
  // The address is the narrower choice when given, since it can tell apart agents that share an
  // id.
  selection.agents.push_back(pick.value.address.empty() ? pick.value.id : pick.value.address);
  auto picked = SelectAgents(host_.knownAgents(), selection);
  if (!picked.ok()) {
    webError(c, picked.err.Is(ErrorKind::kNotExist) ? 404 : 409, picked.err.message(), c.keepAlive,
             headOnly);
    return;
  }
  // An agent picked by address may carry another id than the one asked for, for instance after a
  // host was replaced. That is answered as not found, not shown as the wrong host.
  if (picked.value.size() != 1 || picked.value[0].id != pick.value.id) {
    webError(c, 404,
             "no agent of id \"" + pick.value.id + "\"" +
                 (pick.value.address.empty() ? "" : " at " + pick.value.address),
             c.keepAlive, headOnly);
    return;
  }
  if (headOnly) {
    sendToWeb(c, http::StreamHead(200, http::kJSON, c.chunks, c.keepAlive));
    if (webs_.count(serial) != 0) webAnswered(c);
    return;
  }
  if (!beginWebSearch(c, WebConn::Stream::kHost)) return;
  c.hostAgent = picked.value[0];
  // One for each call below. Every call goes to a single agent, so each ends with one answer and
  // endWebCall counts it off.
  c.hostLeft = 3;
  std::vector<uint64_t> calls;
  for (int part = 0; part < 3; part++) {
    c.hostParts[part].reset();
    c.hostErrors[part].clear();
    std::optional<std::string> params;
    // Only the process scan takes params; the other two are sent with none.
    if (part == 1) params = std::string(kEveryProcess);
    const uint64_t call = host_.newFanOut(
        FanOut::Sink::kWebHost, serial, std::string(kHostMethods[part]), std::move(params),
        picked.value, std::chrono::milliseconds(kDefaultCallTimeoutMs));
    // Tells webAnswer which slot an answer fills, as the three may come back in any order.
    host_.findCall(call)->part = part;
    c.calls.push_back(call);
    // Kept apart from `c.calls`, which shrinks as calls end and is freed with the connection; the
    // sending loop needs a list that stays put.
    calls.push_back(call);
  }
  // An answer may come (a lost link's at once) and end the view, or the connection, at any send.
  for (uint64_t call : calls) host_.sendFanOut(call);
}

// A host view's answers are only stored here, and endWebCall writes them together. A search answer
// is written at once as a line of its own, so hosts appear in the order they reply.
void WebServer::webAnswer(WebConn& c, const FanOut& f, const Answer& a) {
  if (f.sink == FanOut::Sink::kWebHost) {
    const int part = f.part;
    if (a.result) {
      c.hostParts[part] =
          part == 0 ? ResultMember(a, "", '{') : ResultMember(a, kHostKeys[part], '[');
      if (!c.hostParts[part]) c.hostErrors[part] = "the agent's answer is not of the form expected";
    } else {
      c.hostErrors[part] = Why(a);
    }
    return;
  }
  json::Writer w;
  w.BeginObject();
  WriteAnswerAgentMembers(w, a);
  std::optional<std::string> sockets;
  if (a.result) sockets = ResultMember(a, "sockets", '[');
  if (sockets) {
    w.ReserveIn(std::move(a.room));
    w.Reserve(sockets->size() + 4096);
    w.Key("sockets");
    // The list is JSON text already, so it goes in as it is; String would quote it.
    w.Raw(*sockets);
  } else {
    w.Key("error");
    w.String(a.result ? "the agent's answer holds no socket list" : Why(a));
  }
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  sendToWeb(c, StreamPiece(c, std::move(line)));
}

// Runs once a call has its last answer. A search gets its summary line and the end of its stream;
// a host view is written only when its third call ends.
void WebServer::endWebCall(FanOut& f) {
  const uint64_t call = f.serial;
  const uint64_t client = f.client;
  const FanOut::Sink sink = f.sink;
  // Copied out before eraseCall, which ends the life of `f`.
  const CallSummary summary = f.summary;
  host_.eraseCall(call);
  auto it = webs_.find(client);
  if (it == webs_.end()) return;
  WebConn& c = *it->second;
  // Taken off the list so that a later close does not drop a call that has already ended.
  c.calls.erase(std::remove(c.calls.begin(), c.calls.end(), call), c.calls.end());
  if (sink == FanOut::Sink::kWebSearch) {
    sendToWeb(c, StreamPiece(c, DoneLine(summary)) + std::string(http::StreamEnd(c.chunks)));
    if (webs_.count(client) != 0) webAnswered(c);
    return;
  }
  // The count goes 3, 2, 1, 0: the first two calls to end return here and the third writes the
  // reply.
  if (--c.hostLeft > 0) return;
  json::Writer w;
  w.BeginObject();
  w.Key("agent");
  WriteJSON(w, c.hostAgent);
  for (int part = 0; part < 3; part++) {
    w.Key(kHostKeys[part]);
    // A part without an answer is null here and has its reason under "errors", so one failing
    // method does not cost the client the other two.
    if (c.hostParts[part]) {
      w.Raw(*c.hostParts[part]);
    } else {
      w.Null();
    }
  }
  w.Key("errors");
  w.BeginObject();
  for (int part = 0; part < 3; part++) {
    if (c.hostParts[part]) continue;
    w.Key(kHostKeys[part]);
    w.String(c.hostErrors[part]);
  }
  w.EndObject();
  w.EndObject();
  std::string body = w.Take();
  // Already copied into the body. Freed now, since a kept connection would otherwise hold the
  // lists until its next host view.
  for (auto& p : c.hostParts) p.reset();
  sendToWeb(c, http::ResponseHead(200, http::kJSON, body.size(), c.keepAlive) + body);
  if (webs_.count(client) != 0) webAnswered(c);
}

}  // namespace hostagent::hostctl
