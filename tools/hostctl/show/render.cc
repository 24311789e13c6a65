/*
 * Turns decoded agent data into lines of text: the scan table, socket summaries, ping answers,
 * heartbeats and events. ScanTable builds its rows twice, first with full times to measure them
 * and then in the form FitScan chose. ScanRowOf, FitScan and ApplyNameFit also serve the tables
 * that put a HOST column in front, so their cell order is shared.
 */
#include "tools/hostctl/show/render.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/hostctl/show/console_json.h"
#include "tools/hostctl/show/table.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

constexpr uint32_t kFamilyUnix = 1;

std::string Percent(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  return buf;
}

bool IsUnspecified(const protocol::Addr& a) {
  return a.Port == 0 && (a.IP.empty() || a.IP == "0.0.0.0" || a.IP == "::");
}

}  // namespace

std::string JoinHostPort(std::string_view ip, uint32_t port) {
  std::string host = Sanitize(ip);
  // A colon marks an IPv6 address, which needs brackets to keep its port apart: "::1" and 80 give
  // "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::string SocketSummary(const protocol::ConnectionInfo& c) {
  if (c.Family == kFamilyUnix) {
    // A path (or an abstract name) when the agent reports one in place of an address.
    const std::string& path = c.Laddr.IP;
    if (!path.empty() && (path[0] == '/' || path[0] == '@')) return "unix " + Sanitize(path);
    return "unix";
  }
  std::string out = ProtoName(c.Family, c.Type) + " " + JoinHostPort(c.Laddr.IP, c.Laddr.Port);
  if (!IsUnspecified(c.Raddr)) out += "->" + JoinHostPort(c.Raddr.IP, c.Raddr.Port);
  if (!c.Status.empty() && c.Status != "NONE") out += " " + Sanitize(c.Status);
  return out;
}

// Gives up as little as it can: full times if the row fits, then short times, then a narrower NAME
// as well. A `nameWidth` of 0 in the result means names are not cut.
ScanFit FitScan(const std::vector<Column>& columns,
                const std::vector<std::vector<std::string>>& countedRows, size_t width,
                int64_t now) {
  ScanFit fit;
  std::vector<size_t> widths = ColumnWidths(columns, countedRows);
  auto total = [&] {
    // Columns are set apart by two spaces, with none after the last.
    size_t sum = 2 * (widths.size() - 1);
    for (size_t w : widths) sum += w;
    return sum;
  };
  // The column count stands for "not found", as no index can reach it.
  size_t started = columns.size(), name = columns.size();
  for (size_t i = 0; i < columns.size(); i++) {
    if (columns[i].header == "STARTED") started = i;
    if (columns[i].header == "NAME") name = i;
  }
  if (width == 0 || total() <= width || started == columns.size()) return fit;
  fit.start = StartForm{true, now};
  widths[started] = std::max(kShortTimeWidth, DisplayWidth(columns[started].header));
  if (total() <= width || name == columns.size()) return fit;
  const size_t floor = DisplayWidth(columns[name].header);
  const size_t excess = total() - width;
  if (widths[name] > floor)
    fit.nameWidth = std::max(floor, widths[name] - std::min(excess, widths[name]));
  return fit;
}

void ApplyNameFit(const ScanFit& fit, size_t nameAt, SocketRow& row) {
  if (fit.nameWidth > 0 && nameAt < row.cells.size()) {
    row.cells[nameAt] = ElideMiddle(row.cells[nameAt], fit.nameWidth);
  }
}

std::vector<std::string> ScanTable(const protocol::ScanResponse& r, size_t width, int64_t now) {
  if (!r.Processes || r.Processes->empty()) return {"no process matched"};
  static const std::vector<Column> columns = {
      {"PID", true},    {"NAME", false},    {"CPU%", true},     {"MEM%", true},
      {"STATE", false}, {"STARTED", false}, {"SOCKETS", false},
  };
  std::vector<std::vector<std::string>> counted;
  for (const protocol::ProcessInfo& p : *r.Processes) {
    SocketRow row = ScanRowOf(p);
    // Only the cells are moved out; `sockets` is still whole when it is counted next. The count
    // stands in for the socket texts, so long addresses do not force short times or cut names.
    counted.push_back(std::move(row.cells));
    counted.back().push_back(std::to_string(row.sockets.size()));
  }
  const ScanFit fit = FitScan(columns, counted, width, now);
  std::vector<SocketRow> rows;
  rows.reserve(r.Processes->size());
  for (const protocol::ProcessInfo& p : *r.Processes) {
    rows.push_back(ScanRowOf(p, fit.start));
    ApplyNameFit(fit, 1, rows.back());
  }
  // The 2 covers PID and NAME; ScanRows passes 3 because HOST precedes them.
  return RenderSocketTable(columns, rows, width, 2);
}

// The cells follow the scan columns from PID to STARTED, and callers rely on NAME being at index
// 1. The sockets stay apart from the cells because RenderSocketTable lays them out itself.
SocketRow ScanRowOf(const protocol::ProcessInfo& p, StartForm start) {
  SocketRow row;
  row.cells = {std::to_string(p.PID),
               Sanitize(p.Name),
               Percent(p.CPUPercent),
               Percent(p.MemoryPercent),
               Sanitize(p.Status),
               start.brief ? FormatShortLocalMillis(p.CreateTime, start.now)
                           : FormatLocalMillis(p.CreateTime)};
  if (p.Connections) {
    for (const protocol::ConnectionInfo& c : *p.Connections)
      row.sockets.push_back(SocketSummary(c));
  }
  return row;
}

std::vector<std::string> KeyValueLines(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::string> lines;
  lines.reserve(kv.size());
  for (const auto& [key, value] : kv) lines.push_back(Sanitize(key) + ": " + Sanitize(value));
  return lines;
}

std::string PingLine(std::string_view answer, timeutil::Duration rtt) {
  // Microseconds are enough for a round trip.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(rtt);
  return Sanitize(answer) + " (" + timeutil::FormatDuration(us) + ")";
}

// Shows the time the heartbeat carries, whereas EventLine shows the time its caller passes in.
std::string HeartbeatLine(const protocol::HeartbeatRequest& hb) {
  return FormatLocalSeconds(hb.Timestamp) + " heartbeat from " + Sanitize(hb.ClientID) + " (load " +
         std::to_string(hb.Load) + ")";
}

std::string EventLine(int64_t nowSeconds, std::string_view text) {
  return FormatLocalSeconds(nowSeconds) + " " + Sanitize(text);
}

}  // namespace hostagent::hostctl
