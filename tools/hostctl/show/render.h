// The console's human output: the scan table, socket summaries, key/value lines, watch events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/protocol/records.h"
#include "pkg/timeutil/duration.h"
#include "tools/hostctl/show/table.h"

namespace hostagent::hostctl {

// "tcp 0.0.0.0:22 LISTEN", "tcp6 10.0.0.5:443->10.0.0.9:51234 ESTABLISHED", "udp 0.0.0.0:68",
// "unix /run/app.sock" or "unix". Text from the agent is sanitized.
std::string SocketSummary(const protocol::ConnectionInfo& c);

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(std::string_view ip, uint32_t port);

// How STARTED is shown: the local date and time, or FormatShortLocalMillis's short form
// against `now` (seconds since the Unix epoch).
struct StartForm {
  bool brief = false;
  int64_t now = 0;
};

// How a scan table fits `width` (0: no limit), one rule for the one-shot table and the one
// streamed through a serve: where a row with its socket count (the cells as `rows` hold them,
// STARTED in full) would be wider, STARTED takes its short form; where it still would be,
// NAME, free text, is narrowed as far as its header. Identifying columns (HOST, PID) and the
// count are never narrowed: a row that cannot fit is folded over lines, not cut.
struct ScanFit {
  StartForm start;
  size_t nameWidth = 0;  // 0: NAME as it is
};
ScanFit FitScan(const std::vector<Column>& columns,
                const std::vector<std::vector<std::string>>& countedRows, size_t width,
                int64_t now);
// The scan row's NAME elided to `fit`, where it narrows NAME. `nameAt` is its cell's index.
void ApplyNameFit(const ScanFit& fit, size_t nameAt, SocketRow& row);

// The scan table (PID, NAME, CPU%, MEM%, STATE, STARTED, SOCKETS), header first, or one line
// saying that nothing matched; laid out by FitScan and then as RenderSocketTable lays it out
// for `width`, with PID and NAME on every socket's line. `now` is the local time for STARTED's
// short form.
std::vector<std::string> ScanTable(const protocol::ScanResponse& r, size_t width, int64_t now);
// One process's row of the scan table, sanitized: its cells up to STARTED and its sockets.
SocketRow ScanRowOf(const protocol::ProcessInfo& p, StartForm start = {});

// "key: value" lines, sanitized.
std::vector<std::string> KeyValueLines(const std::vector<std::pair<std::string, std::string>>& kv);

// "pong (1.234ms)": the answer and the round trip.
std::string PingLine(std::string_view answer, timeutil::Duration rtt);

// Watch events, each prefixed with a local time.
std::string HeartbeatLine(const protocol::HeartbeatRequest& hb);
std::string EventLine(int64_t nowSeconds, std::string_view text);

}  // namespace hostagent::hostctl
