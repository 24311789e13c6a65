// What sockets and who-listens show of the agents' "socket.list" answers: a table with a row per
// socket and holder, or one JSON object per socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/protocol/decode_sockets.h"
#include "tools/hostctl/show/answer_rows.h"

namespace hostagent::hostctl {

// A socket's LOCAL or REMOTE cell: "ip:port" ("[ip]:port" for IPv6), "ip:*" for port 0 (a
// listener's peer); for a Unix socket its path, "-" when it has none (and always as REMOTE).
// Sanitized.
std::string SocketEndCell(const protocol::SocketInfo& s, bool local);

// Collects the answers of one sockets run and prints them.
//
// The table (HOST, PID, NAME, PROTO, LOCAL, REMOTE, STATE) has one row per socket and holder,
// every cell filled ("-" for a socket that no process holds), so that a line found by grep names
// its host and process. Its rows are held until Finish and then sorted by host, then local port
// (Unix sockets after the others), the agent's order kept among equals. An agent that failed
// gets one row with its HOST and the problem. Where the table is wider than `width` (0: no
// limit), REMOTE and then NAME are narrowed, their cells elided in the middle; HOST, PID, PROTO,
// LOCAL and STATE are never cut.
//
// With `json`, each answer is printed as it comes: one object per socket, its host's sockets in
// the table's order, {"agent":ID,"name":NAME,"address":ADDRESS} ("hub":HUB after it for an
// agent of a fleet) followed by the socket's members as the agent sends them; for an agent that
// failed, one object with "error":{"code","message"} ("code" only for the agent's own error) in
// their place.
class SocketReport {
 public:
  SocketReport(bool json, size_t width, std::ostream& out);

  // One agent's answer; false when its result could not be read (shown as its problem).
  bool Add(const AgentAnswer& a);
  // The table, or "no socket matched" when no row was kept; nothing with `json`.
  void Finish();
  // Whether any socket was listed.
  bool matched() const { return matched_; }

 private:
  struct Row {
    std::string host;
    bool unix = false;
    uint32_t port = 0;
    std::vector<std::string> cells;
    std::optional<std::string> note;
  };
  void Problem(const AgentAnswer& a, const std::string& problem, std::optional<int64_t> code);

  bool json_;
  size_t width_;
  std::ostream& out_;
  std::vector<Row> rows_;
  bool matched_ = false;
};

}  // namespace hostagent::hostctl
