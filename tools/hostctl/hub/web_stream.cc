/*
 * Renders the known agents as JSON rows and frames them for web clients. RowsOf takes a snapshot
 * of row text by key, and UpdateEvent compares two snapshots as strings, so a row counts as
 * changed when its JSON differs in even one byte. AgentsBody writes the whole list afresh, without
 * a snapshot. No state is kept here between calls: the caller holds the earlier rows and passes
 * them back.
 */
#include "tools/hostctl/hub/web_stream.h"

#include <chrono>

#include "pkg/json/writer.h"
#include "tools/hostctl/http/response.h"

namespace hostagent::hostctl {
namespace {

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

}  // namespace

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

// With before {"a 1": X, "b 2": Y} and now {"a 1": Z}, changed is [Z] and removed is ["b 2"]: a
// removed row goes by its key alone. The object is built even when nothing differs, then
// discarded.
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

std::string AgentsBody(const std::vector<AgentInfo>& known) {
  json::Writer w;
  // Only a guess to save regrowth; longer rows still fit.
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

std::string StreamPiece(const WebConn& c, std::string data) {
  return http::StreamPiece(c.chunks, std::move(data));
}

}  // namespace hostagent::hostctl
