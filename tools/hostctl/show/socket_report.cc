/*
 * Turns each agent's answer into output in one of two ways: JSON lines written as soon as Add is
 * called, or table rows kept in rows_ until Finish. Add decodes an answer, puts its sockets in
 * order and builds the rows; an answer that failed goes through Problem into the same stream or
 * the same rows_. Finish belongs after the last Add, because sorting, narrowing and column widths
 * need the rows of every host at once.
 */
#include "tools/hostctl/show/socket_report.h"

#include <algorithm>
#include <numeric>

#include "pkg/json/writer.h"
#include "tools/hostctl/show/json_text.h"
#include "tools/hostctl/show/render.h"
#include "tools/hostctl/show/table.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

// Indexes into both Columns() and Row::cells, so the three must keep the same order: Add
// overwrites cells[kPID] and cells[kName], and Finish narrows by kRemote and kName.
enum Col : size_t { kHost, kPID, kName, kProto, kLocal, kRemote, kState };

const std::vector<Column>& Columns() {
  static const std::vector<Column> kColumns = {
      {"HOST", false},  {"PID", true},     {"NAME", false},  {"PROTO", false},
      {"LOCAL", false}, {"REMOTE", false}, {"STATE", false},
  };
  return kColumns;
}

bool IsUnix(const protocol::SocketInfo& s) {
  return s.Proto == "unix";
}

// The sockets of one answer in the order they are shown.
std::vector<size_t> ShownOrder(const std::vector<protocol::SocketInfo>& sockets) {
  std::vector<size_t> order(sockets.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indexes because the decoded sockets are const. A Unix socket, port 443 and port 22 at 0,
  // 1, 2 come out as 2, 1, 0. Finish sorts by the same keys within a host, so both output forms
  // agree.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& x = sockets[a];
    const auto& y = sockets[b];
    if (IsUnix(x) != IsUnix(y)) return !IsUnix(x);
    return x.Local.Port < y.Local.Port;
  });
  return order;
}

// Writes members into an object the caller has already opened; socket lines and error lines thus
// start with the same members.
void WriteWho(json::Writer& w, const PickedAgent& p) {
  w.Key("id");
  w.String(p.id);
  w.Key("agent");
  w.String(p.name);
  w.Key("address");
  w.String(p.address);
  if (!p.hub.empty()) {
    w.Key("hub");
    w.String(p.hub);
  }
}

std::string SocketJSONLine(const PickedAgent& p, const protocol::SocketInfo& s) {
  json::Writer w;
  w.BeginObject();
  WriteWho(w, p);
  protocol::WriteSocketMembers(w, s);
  w.EndObject();
  return SanitizeJSON(w.str());
}

}  // namespace

std::string SocketEndCell(const protocol::SocketInfo& s, bool local) {
  if (IsUnix(s)) return local && !s.Path.empty() ? Sanitize(s.Path) : "-";
  const protocol::Addr& e = local ? s.Local : s.Remote;
  // Port 0 takes the wildcard form below: an empty IP gives "*:*", and "::" gives "[::]:*".
  if (e.Port != 0) return JoinHostPort(e.IP, e.Port);
  std::string host = Sanitize(e.IP.empty() ? "*" : e.IP);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":*";
}

SocketReport::SocketReport(bool json, size_t width, std::ostream& out)
    : json_(json), width_(width), out_(out) {}

void SocketReport::Problem(const AgentAnswer& a, const std::string& problem,
                           std::optional<int64_t> code) {
  if (json_) {
    json::Writer w;
    w.BeginObject();
    WriteWho(w, a.agent);
    w.Key("error");
    w.BeginObject();
    if (code) {
      w.Key("code");
      w.Int(*code);
    }
    w.Key("message");
    w.String(problem);
    w.EndObject();
    w.EndObject();
    out_ << SanitizeJSON(w.str()) << '\n';
    out_.flush();
    return;
  }
  Row row;
  // With HOST as the row's one cell, the note starts where PID would. The note is kept raw here
  // because RenderNotedTable sanitizes it.
  row.host = Sanitize(a.agent.label);
  row.cells = {row.host};
  row.note = code ? "error " + std::to_string(*code) + ": " + problem : problem;
  rows_.push_back(std::move(row));
}

bool SocketReport::Add(const AgentAnswer& a) {
  if (!a.result) {
    Problem(a, a.problem, a.errorCode);
    return true;
  }
  auto listing = protocol::DecodeSocketList(*a.result);
  if (!listing.ok()) {
    Problem(a, listing.err.message(), std::nullopt);
    return false;
  }
  const std::vector<protocol::SocketInfo>& sockets = listing.value.Sockets;
  // Set before the JSON branch, so matched() holds for both output forms.
  if (!sockets.empty()) matched_ = true;
  const std::vector<size_t> order = ShownOrder(sockets);
  if (json_) {
    for (size_t i : order) out_ << SocketJSONLine(a.agent, sockets[i]) << '\n';
    out_.flush();
    return true;
  }
  const std::string host = Sanitize(a.agent.label);
  for (size_t i : order) {
    const protocol::SocketInfo& s = sockets[i];
    Row row;
    row.host = host;
    row.unix = IsUnix(s);
    row.port = s.Local.Port;
    row.cells = {host,
                 "-",
                 "-",
                 Sanitize(s.Proto),
                 SocketEndCell(s, true),
                 SocketEndCell(s, false),
                 s.State.empty() ? "-" : Sanitize(s.State)};
    // Without holders the "-" placeholders for PID and NAME stay. Otherwise the same row is
    // refilled and copied for each holder, so a socket held by PIDs 12 and 40 gives two rows.
    if (s.Holders.empty()) {
      rows_.push_back(row);
      continue;
    }
    for (const protocol::SocketHolderInfo& h : s.Holders) {
      row.cells[kPID] = std::to_string(h.PID);
      row.cells[kName] = h.Name.empty() ? "-" : Sanitize(h.Name);
      rows_.push_back(row);
    }
  }
  return true;
}

void SocketReport::Finish() {
  if (json_) return;
  if (rows_.empty()) {
    out_ << "no socket matched\n";
    out_.flush();
    return;
  }
  // A failed agent's row has port 0 and is not Unix, so it sorts ahead of its host's numbered
  // ports.
  std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    if (a.host != b.host) return a.host < b.host;
    if (a.unix != b.unix) return !a.unix;
    return a.port < b.port;
  });
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows_.size());
  // Cells are gathered for socket rows alone. The second loop below must skip the noted rows in
  // the same way, or `next` would pair cells with the wrong row.
  for (const Row& r : rows_) {
    if (!r.note) cells.push_back(r.cells);
  }
  cells = NarrowCells(Columns(), std::move(cells), width_,
                      {{kRemote, DisplayWidth("REMOTE")}, {kName, DisplayWidth("NAME")}});
  std::vector<NotedRow> noted;
  noted.reserve(rows_.size());
  size_t next = 0;
  for (const Row& r : rows_) {
    if (r.note) {
      noted.push_back(NotedRow{r.cells, r.note});
    } else {
      noted.push_back(NotedRow{std::move(cells[next++]), std::nullopt});
    }
  }
  // Width 0 leaves the lines whole, so that the loop below can cut just the noted ones.
  std::vector<std::string> lines = RenderNotedTable(Columns(), noted, 0);
  out_ << lines[0] << '\n';
  for (size_t i = 0; i < noted.size(); i++) {
    // A problem may be long; a socket's row is never cut.
    out_ << (noted[i].note ? CutToWidth(lines[i + 1], width_) : lines[i + 1]) << '\n';
  }
  out_.flush();
}

}  // namespace hostagent::hostctl
