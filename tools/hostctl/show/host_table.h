// Tables that merge the answers of several agents: each row starts with the agent's label, and
// an agent with nothing to show (an error, no answer, nothing matched) gets one row that says so.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/protocol/records.h"
#include "tools/hostctl/show/table.h"

namespace hostagent::hostctl {

// One agent's part of a merged scan: its processes, or the note that stands in for them.
struct HostScan {
  std::string host;  // the label, shown as given (sanitize it first)
  protocol::ScanResponse scan;
  std::optional<std::string> note;
};

// The scan table with a HOST column first: one row per process of each agent in turn; an
// agent with a note, or with no process matched, gets one row with the note. Laid out as
// RenderSocketTable lays it out for `width`.
std::vector<std::string> HostScanTable(const std::vector<HostScan>& hosts, size_t width);

}  // namespace hostagent::hostctl
