/*
 * Merges the answers of several agents into one aligned text table. HostScanTable turns each
 * agent's processes into rows, or the agent into a single row with a note, and RenderNotedTable
 * lays out the cells through RenderTable before it adds the notes to the finished lines. Cutting
 * to the width comes last so that it covers the notes too.
 */
#include "tools/hostctl/host_table.h"

#include <algorithm>

#include "tools/hostctl/render.h"
#include "tools/hostctl/text.h"

namespace hostagent::hostctl {

std::vector<std::string> RenderNotedTable(const std::vector<Column>& columns,
                                          const std::vector<NotedRow>& rows, size_t width) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const NotedRow& r : rows) cells.push_back(r.cells);
  // Width 0 keeps the lines whole, since the notes are still to be added.
  std::vector<std::string> lines = RenderTable(columns, cells, 0);
  // Where each column ends, so that a note starts where the next column would.
  std::vector<size_t> ends;
  size_t at = 0;
  for (size_t i = 0; i < columns.size(); i++) {
    size_t w = DisplayWidth(columns[i].header);
    for (const NotedRow& r : rows) {
      if (i < r.cells.size()) w = std::max(w, DisplayWidth(r.cells[i]));
    }
    // Two blanks part the columns: widths 4 and 3 end at 4 and 9.
    at += (i > 0 ? 2 : 0) + w;
    ends.push_back(at);
  }
  for (size_t i = 0; i < rows.size(); i++) {
    if (!rows[i].note) continue;
    std::string& line = lines[i + 1];
    const size_t k = std::min(rows[i].cells.size(), ends.size());
    // After one cell in a column ending at 4, the note starts at 6; a row without cells has its
    // note at 0.
    const size_t start = k == 0 ? 0 : ends[k - 1] + 2;
    const size_t shown = DisplayWidth(line);
    if (shown < start) line.append(start - shown, ' ');
    line += Sanitize(*rows[i].note);
  }
  if (width > 0) {
    for (std::string& line : lines) line = TruncateToWidth(line, width);
  }
  return lines;
}

std::vector<std::string> HostScanTable(const std::vector<HostScan>& hosts, size_t width) {
  static const std::vector<Column> columns = {
      {"HOST", false}, {"PID", true},    {"NAME", false},    {"CPU%", true},
      {"MEM%", true},  {"STATE", false}, {"STARTED", false}, {"SOCKETS", false},
  };
  std::vector<NotedRow> rows;
  for (const HostScan& h : hosts) {
    if (h.note) {
      rows.push_back(NotedRow{{h.host}, h.note});
      continue;
    }
    if (!h.scan.Processes || h.scan.Processes->empty()) {
      rows.push_back(NotedRow{{h.host}, "no process matched"});
      continue;
    }
    for (const protocol::ProcessInfo& p : *h.scan.Processes) {
      std::vector<std::string> cells = ScanRowCells(p);
      // The label goes in front because ScanRowCells fills the columns from PID on.
      cells.insert(cells.begin(), h.host);
      rows.push_back(NotedRow{std::move(cells), std::nullopt});
    }
  }
  return RenderNotedTable(columns, rows, width);
}

}  // namespace hostagent::hostctl
