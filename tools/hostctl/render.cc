/*
 * Turns decoded answers into lines for the terminal: sockets, a process table, key-value pairs,
 * pings, heartbeats and events. Strings that came from an agent pass through Sanitize before they
 * join a line. ScanTable does the most: it words each socket with SocketSummary, prepares two
 * layouts and returns the wide one if it fits.
 */
#include "tools/hostctl/render.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/hostctl/table.h"
#include "tools/hostctl/text.h"

namespace hostagent::hostctl {
namespace {

// Linux's numbers. AF_INET6 is not 10 on every system, so the constant of the machine the console
// runs on cannot stand in for it.
constexpr uint32_t kFamilyUnix = 1;
constexpr uint32_t kFamilyInet = 2;
constexpr uint32_t kFamilyInet6 = 10;
constexpr uint32_t kTypeStream = 1;
constexpr uint32_t kTypeDgram = 2;

// One decimal, so 12.34 gives "12.3". snprintf cuts a value too long for the buffer and does not
// overrun it.
std::string Percent(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  return buf;
}

// Both parts must be unset: a real address with port 0 still counts as a peer and is shown.
bool IsUnspecified(const protocol::Addr& a) {
  return a.Port == 0 && (a.IP.empty() || a.IP == "0.0.0.0" || a.IP == "::");
}

}  // namespace

std::string JoinHostPort(std::string_view ip, uint32_t port) {
  std::string host = Sanitize(ip);
  // An IPv6 address has colons of its own, so brackets set the port apart: "::1" and 80 give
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
  std::string kind;
  if ((c.Family == kFamilyInet || c.Family == kFamilyInet6) &&
      (c.Type == kTypeStream || c.Type == kTypeDgram)) {
    kind = c.Type == kTypeStream ? "tcp" : "udp";
    if (c.Family == kFamilyInet6) kind += "6";
  } else {
    // An unknown pair keeps its numbers: family 2 with type 3 gives "family2/type3".
    kind = "family" + std::to_string(c.Family) + "/type" + std::to_string(c.Type);
  }
  std::string out = kind + " " + JoinHostPort(c.Laddr.IP, c.Laddr.Port);
  if (!IsUnspecified(c.Raddr)) out += "->" + JoinHostPort(c.Raddr.IP, c.Raddr.Port);
  if (!c.Status.empty() && c.Status != "NONE") out += " " + Sanitize(c.Status);
  return out;
}

std::vector<std::string> ScanTable(const protocol::ScanResponse& r, size_t width) {
  // A missing list and an empty one read the same. Past this line there is at least one process.
  if (!r.Processes || r.Processes->empty()) return {"no process matched"};
  static const std::vector<Column> columns = {
      {"PID", true},    {"NAME", false},    {"CPU%", true},     {"MEM%", true},
      {"STATE", false}, {"STARTED", false}, {"SOCKETS", false},
  };
  // Two layouts: each socket on a line of its own beside its process, the other columns blank
  // below the first; or, where that does not fit the width, the count beside the process and
  // the sockets listed below it, folded to the width.
  std::vector<std::vector<std::string>> beside;
  // `counted` and `sockets` hold one entry per process in the same order, which the narrow layout
  // relies on; `beside` holds a row per socket.
  std::vector<std::vector<std::string>> counted;
  std::vector<std::vector<std::string>> sockets;
  counted.reserve(r.Processes->size());
  sockets.reserve(r.Processes->size());
  for (const protocol::ProcessInfo& p : *r.Processes) {
    std::vector<std::string> socks;
    if (p.Connections) {
      for (const protocol::ConnectionInfo& c : *p.Connections) socks.push_back(SocketSummary(c));
    }
    std::vector<std::string> row = {std::to_string(p.PID), Sanitize(p.Name),
                                    Percent(p.CPUPercent), Percent(p.MemoryPercent),
                                    Sanitize(p.Status),    FormatLocalMillis(p.CreateTime)};
    // Taken before the socket cell is added: six blanks put each further socket under SOCKETS.
    const size_t blanks = row.size();
    counted.push_back(row);
    counted.back().push_back(socks.empty() ? "-" : std::to_string(socks.size()));
    row.push_back(socks.empty() ? "-" : socks[0]);
    beside.push_back(std::move(row));
    for (size_t i = 1; i < socks.size(); i++) {
      beside.emplace_back(blanks);
      beside.back().push_back(socks[i]);
    }
    sockets.push_back(std::move(socks));
  }
  // Rendered with width 0 and then measured; a single line that is too wide rules out this layout
  // for the whole table.
  std::vector<std::string> lines = RenderTable(columns, beside, 0);
  if (width == 0 || std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return DisplayWidth(line) <= width;
      })) {
    return lines;
  }

  constexpr size_t kIndent = 4;  // a socket under its process; 6 for the rest of a folded one
  std::vector<std::string> table = RenderTable(columns, counted, width);
  lines.assign(1, table[0]);
  for (size_t i = 0; i < sockets.size(); i++) {
    // table[0] is the header, so process i is at i + 1; this needs one rendered line per row.
    lines.push_back(table[i + 1]);
    for (const std::string& s : sockets[i]) {
      for (std::string& piece : FoldToWidth(s, width, kIndent, kIndent + 2)) {
        lines.push_back(std::move(piece));
      }
    }
  }
  return lines;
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

std::string HeartbeatLine(const protocol::HeartbeatRequest& hb) {
  return FormatLocalSeconds(hb.Timestamp) + " heartbeat from " + Sanitize(hb.ClientID) + " (load " +
         std::to_string(hb.Load) + ")";
}

std::string EventLine(int64_t nowSeconds, std::string_view text) {
  return FormatLocalSeconds(nowSeconds) + " " + Sanitize(text);
}

}  // namespace hostagent::hostctl
