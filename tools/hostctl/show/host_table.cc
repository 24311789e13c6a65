/*
 * Merges scans that are already gathered into one table, laid out in a single call instead of
 * agent by agent. Hosts keep the order given, and so do the processes within each.
 */
#include "tools/hostctl/show/host_table.h"

#include <algorithm>

#include "tools/hostctl/show/render.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {

std::vector<std::string> HostScanTable(const std::vector<HostScan>& hosts, size_t width) {
  static const std::vector<Column> columns = {
      {"HOST", false}, {"PID", true},    {"NAME", false},    {"CPU%", true},
      {"MEM%", true},  {"STATE", false}, {"STARTED", false}, {"SOCKETS", false},
  };
  std::vector<SocketRow> rows;
  for (const HostScan& h : hosts) {
    // The note is tested first, so the scan of a host that has one is never looked at.
    if (h.note) {
      rows.push_back(SocketRow{{h.host}, {}, h.note});
      continue;
    }
    if (!h.scan.Processes || h.scan.Processes->empty()) {
      rows.push_back(SocketRow{{h.host}, {}, "no process matched"});
      continue;
    }
    for (const protocol::ProcessInfo& p : *h.scan.Processes) {
      SocketRow row = ScanRowOf(p);
      // ScanRowOf leaves HOST out, so it goes in front to match the columns.
      row.cells.insert(row.cells.begin(), h.host);
      rows.push_back(std::move(row));
    }
  }
  return RenderSocketTable(columns, rows, width);
}

}  // namespace hostagent::hostctl
