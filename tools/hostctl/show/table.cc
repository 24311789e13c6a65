#include "tools/hostctl/show/table.h"

#include <algorithm>
#include <string_view>

#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one column

}  // namespace

std::vector<std::string> RenderTable(const std::vector<Column>& columns,
                                     const std::vector<std::vector<std::string>>& rows,
                                     size_t maxWidth) {
  std::vector<size_t> widths;
  widths.reserve(columns.size());
  for (const Column& c : columns) widths.push_back(std::max(c.minWidth, DisplayWidth(c.header)));
  for (const auto& row : rows) {
    for (size_t i = 0; i < columns.size() && i < row.size(); i++) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }

  auto renderLine = [&](auto cellAt) {
    std::string line;
    for (size_t i = 0; i < columns.size(); i++) {
      std::string_view cell = cellAt(i);
      size_t pad = widths[i] - DisplayWidth(cell);
      if (i > 0) line += "  ";
      if (columns[i].alignRight) line.append(pad, ' ');
      line += cell;
      if (!columns[i].alignRight) line.append(pad, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    if (maxWidth > 0 && DisplayWidth(line) > maxWidth) {
      line = TruncateToWidth(line, maxWidth - 1).append(kEllipsis);
    }
    return line;
  };

  std::vector<std::string> lines;
  lines.reserve(rows.size() + 1);
  lines.push_back(renderLine([&](size_t i) -> std::string_view { return columns[i].header; }));
  for (const auto& row : rows) {
    lines.push_back(renderLine([&](size_t i) -> std::string_view {
      return i < row.size() ? row[i] : std::string_view();
    }));
  }
  return lines;
}

std::vector<std::string> RenderNotedTable(const std::vector<Column>& columns,
                                          const std::vector<NotedRow>& rows, size_t width) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const NotedRow& r : rows) cells.push_back(r.cells);
  std::vector<std::string> lines = RenderTable(columns, cells, 0);
  // Where each column ends, so that a note starts where the next column would.
  std::vector<size_t> ends;
  size_t at = 0;
  for (size_t i = 0; i < columns.size(); i++) {
    size_t w = std::max(columns[i].minWidth, DisplayWidth(columns[i].header));
    for (const NotedRow& r : rows) {
      if (i < r.cells.size()) w = std::max(w, DisplayWidth(r.cells[i]));
    }
    at += (i > 0 ? 2 : 0) + w;
    ends.push_back(at);
  }
  for (size_t i = 0; i < rows.size(); i++) {
    if (!rows[i].note) continue;
    std::string& line = lines[i + 1];
    const size_t k = std::min(rows[i].cells.size(), ends.size());
    const size_t start = k == 0 ? 0 : ends[k - 1] + 2;
    const size_t shown = DisplayWidth(line);
    if (shown < start) line.append(start - shown, ' ');
    line += Sanitize(*rows[i].note);
  }
  if (width > 0) {
    for (std::string& line : lines) {
      if (DisplayWidth(line) > width) line = TruncateToWidth(line, width - 1).append(kEllipsis);
    }
  }
  return lines;
}

std::vector<std::string> RenderSocketTable(const std::vector<Column>& columns,
                                           const std::vector<SocketRow>& rows, size_t width) {
  const size_t lead = columns.empty() ? 0 : columns.size() - 1;
  std::vector<NotedRow> beside;
  std::vector<NotedRow> counted;
  counted.reserve(rows.size());
  for (const SocketRow& r : rows) {
    if (r.note) {
      beside.push_back(NotedRow{r.cells, r.note});
      counted.push_back(NotedRow{r.cells, r.note});
      continue;
    }
    NotedRow first{r.cells, std::nullopt};
    first.cells.resize(lead);
    NotedRow count = first;
    count.cells.push_back(r.sockets.empty() ? "-" : std::to_string(r.sockets.size()));
    counted.push_back(std::move(count));
    first.cells.push_back(r.sockets.empty() ? "-" : r.sockets[0]);
    beside.push_back(std::move(first));
    for (size_t i = 1; i < r.sockets.size(); i++) {
      NotedRow more;
      more.cells.resize(lead);
      more.cells.push_back(r.sockets[i]);
      beside.push_back(std::move(more));
    }
  }
  std::vector<std::string> lines = RenderNotedTable(columns, beside, 0);
  if (width == 0 || std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return DisplayWidth(line) <= width;
      })) {
    return lines;
  }

  constexpr size_t kIndent = 4;  // a socket under its row; 6 for the rest of a folded one
  std::vector<std::string> table = RenderNotedTable(columns, counted, width);
  lines.assign(1, table[0]);
  for (size_t i = 0; i < rows.size(); i++) {
    lines.push_back(table[i + 1]);
    if (rows[i].note) continue;
    for (const std::string& s : rows[i].sockets) {
      for (std::string& piece : FoldToWidth(s, width, kIndent, kIndent + 2)) {
        lines.push_back(std::move(piece));
      }
    }
  }
  return lines;
}

}  // namespace hostagent::hostctl
