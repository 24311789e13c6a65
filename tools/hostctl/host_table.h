// Tables that merge the answers of several agents: each row starts with the agent's label, and
// an agent with nothing to show (an error, no answer, nothing matched) gets one row that says so.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/protocol/records.h"
#include "tools/hostctl/table.h"

namespace hostagent::hostctl {

// A row whose `note` is set shows its cells and then the note, which does not widen any column.
struct NotedRow {
  std::vector<std::string> cells;
  std::optional<std::string> note;
};

// Like RenderTable; notes are sanitized, then every line is cut to `width` when above 0.
std::vector<std::string> RenderNotedTable(const std::vector<Column>& columns,
                                          const std::vector<NotedRow>& rows, size_t width);

// One agent's part of a merged scan: its processes, or the note that stands in for them.
struct HostScan {
  std::string host;  // the label, shown as given (sanitize it first)
  protocol::ScanResponse scan;
  std::optional<std::string> note;
};

// The scan table with a HOST column first: one row per process of each agent in turn; an
// agent with a note, or with no process matched, gets one row with the note.
std::vector<std::string> HostScanTable(const std::vector<HostScan>& hosts, size_t width);

}  // namespace hostagent::hostctl
