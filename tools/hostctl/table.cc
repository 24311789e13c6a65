/*
 * Lays out rows of text as aligned lines in two passes: the first finds each column's width from
 * the header and the cells, the second pads and joins the cells.
 */
#include "tools/hostctl/table.h"

#include <algorithm>
#include <string_view>

#include "tools/hostctl/text.h"

namespace hostagent::hostctl {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one column

}  // namespace

std::vector<std::string> RenderTable(const std::vector<Column>& columns,
                                     const std::vector<std::vector<std::string>>& rows,
                                     size_t maxWidth) {
  std::vector<size_t> widths;
  widths.reserve(columns.size());
  for (const Column& c : columns) widths.push_back(DisplayWidth(c.header));
  for (const auto& row : rows) {
    for (size_t i = 0; i < columns.size() && i < row.size(); i++) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }

  auto renderLine = [&](auto cellAt) {
    std::string line;
    for (size_t i = 0; i < columns.size(); i++) {
      std::string_view cell = cellAt(i);
      // Cannot wrap below zero: the first pass made the width at least that of each cell shown.
      size_t pad = widths[i] - DisplayWidth(cell);
      if (i > 0) line += "  ";
      if (columns[i].alignRight) line.append(pad, ' ');
      line += cell;
      if (!columns[i].alignRight) line.append(pad, ' ');
    }
    // Trimming comes before the width check, so padding alone never causes a cut. On a blank line
    // npos + 1 is 0, which erases it whole.
    line.erase(line.find_last_not_of(' ') + 1);
    if (maxWidth > 0 && DisplayWidth(line) > maxWidth) {
      line = TruncateToWidth(line, maxWidth - 1).append(kEllipsis);
    }
    return line;
  };

  std::vector<std::string> lines;
  lines.reserve(rows.size() + 1);
  // The explicit return type matters: a deduced one would return a string copy, and the view in
  // renderLine would dangle.
  lines.push_back(renderLine([&](size_t i) -> std::string_view { return columns[i].header; }));
  for (const auto& row : rows) {
    lines.push_back(renderLine([&](size_t i) -> std::string_view {
      return i < row.size() ? row[i] : std::string_view();
    }));
  }
  return lines;
}

}  // namespace hostagent::hostctl
