/*
 * Lays out cells as aligned lines, measured in terminal columns rather than bytes. RenderTable
 * pads and joins the cells, and RenderNotedTable appends free text to its lines afterwards.
 * RenderSocketTable turns SocketRows into NotedRows, first with the sockets beside their row and,
 * if a line is too wide, with the sockets below it. NarrowCells is a separate step to run on the
 * cells before rendering. Nothing is kept between calls.
 */
#include "tools/hostctl/show/table.h"

#include <algorithm>
#include <string_view>

#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one column

}  // namespace

// The line is wider than `width` here and `width` is at least 1, so width - 1 cannot wrap.
// "abcdef" at 4 gives "abc…"; a two-column character that would straddle the cut is left out,
// which makes the result a column shorter.
std::string CutToWidth(std::string_view line, size_t width) {
  if (width == 0 || DisplayWidth(line) <= width) return std::string(line);
  return TruncateToWidth(line, width - 1).append(kEllipsis);
}

std::vector<size_t> ColumnWidths(const std::vector<Column>& columns,
                                 const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  widths.reserve(columns.size());
  // Starting from the header and minWidth gives a table without rows its widths too.
  for (const Column& c : columns) widths.push_back(std::max(c.minWidth, DisplayWidth(c.header)));
  for (const auto& row : rows) {
    // Cells beyond the last column widen nothing, in line with RenderTable, which drops them.
    for (size_t i = 0; i < columns.size() && i < row.size(); i++) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  return widths;
}

std::vector<std::vector<std::string>> NarrowCells(const std::vector<Column>& columns,
                                                  std::vector<std::vector<std::string>> rows,
                                                  size_t width,
                                                  const std::vector<Narrowing>& narrowable) {
  if (width == 0 || columns.empty()) return rows;
  std::vector<size_t> widths = ColumnWidths(columns, rows);
  // The two-space gaps between columns: seven columns have 12.
  size_t total = 2 * (columns.size() - 1);
  for (size_t w : widths) total += w;
  if (total <= width) return rows;
  size_t excess = total - width;
  // Each listed column gives up what it can before the next is touched. With an excess of 20, a
  // column 30 wide with a floor of 6 shrinks to 10 and ends the loop; one 20 wide gives 14 and
  // leaves 6 for the next.
  for (const Narrowing& n : narrowable) {
    if (excess == 0) break;
    if (n.column >= columns.size()) continue;
    // The header is never elided, so a floor below its width would gain nothing: rendering would
    // widen the column again.
    const size_t floor = std::max(n.minWidth, DisplayWidth(columns[n.column].header));
    if (widths[n.column] <= floor) continue;
    const size_t cut = std::min(excess, widths[n.column] - floor);
    widths[n.column] -= cut;
    excess -= cut;
    for (auto& row : rows) {
      if (n.column < row.size()) row[n.column] = ElideMiddle(row[n.column], widths[n.column]);
    }
  }
  return rows;
}

std::vector<std::string> RenderTable(const std::vector<Column>& columns,
                                     const std::vector<std::vector<std::string>>& rows,
                                     size_t maxWidth) {
  std::vector<size_t> widths = ColumnWidths(columns, rows);

  // `widths` comes from these same headers and cells, so no cell is wider than its column and
  // `pad` cannot wrap.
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
    // On a line of blanks alone find_last_not_of gives npos, and npos + 1 is 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return CutToWidth(line, maxWidth);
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
  // Rendered without a limit, since a cut made before the notes are added would leave its ellipsis
  // in the middle of the line.
  std::vector<std::string> lines = RenderTable(columns, cells, 0);
  // Where each column ends, so that a note starts where the next column would.
  std::vector<size_t> ends;
  // Widths 5 and 4 give ends 5 and 11, so a note after one cell starts at column offset 7. The
  // widths must be worked out as in ColumnWidths, or notes would not line up with the cells.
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
    // RenderTable has stripped the trailing blanks, so they are put back up to the note's start:
    // "web" in a column 5 wide needs 4 more to reach 7.
    if (shown < start) line.append(start - shown, ' ');
    line += Sanitize(*rows[i].note);
  }
  for (std::string& line : lines) line = CutToWidth(line, width);
  return lines;
}

namespace {

// The first `repeat` cells of a row, which every further line of its sockets shows again.
std::vector<std::string> RepeatedCells(const SocketRow& r, size_t repeat) {
  std::vector<std::string> cells(r.cells.begin(),
                                 r.cells.begin() + std::min(repeat, r.cells.size()));
  return cells;
}

// Each socket in the last column: the first on its row's line, the others on lines of their
// own below it, after the repeated cells.
std::vector<NotedRow> SocketsBeside(const std::vector<SocketRow>& rows, size_t lead,
                                    size_t repeat) {
  std::vector<NotedRow> beside;
  for (const SocketRow& r : rows) {
    if (r.note) {
      beside.push_back(NotedRow{r.cells, r.note});
      continue;
    }
    NotedRow first{r.cells, std::nullopt};
    // Pads a short row with empty cells and drops extra ones, so that the socket lands in the last
    // column.
    first.cells.resize(lead);
    first.cells.push_back(r.sockets.empty() ? "-" : r.sockets[0]);
    beside.push_back(std::move(first));
    for (size_t i = 1; i < r.sockets.size(); i++) {
      NotedRow more{RepeatedCells(r, repeat), std::nullopt};
      more.cells.resize(lead);
      more.cells.push_back(r.sockets[i]);
      beside.push_back(std::move(more));
    }
  }
  return beside;
}

// The count in the last column, and each socket on a line of its own below its row: after
// the repeated cells, as a note where the next column starts.
std::vector<std::string> SocketsBelow(const std::vector<Column>& columns,
                                      const std::vector<SocketRow>& rows, size_t width, size_t lead,
                                      size_t repeat) {
  // `counted` and `isSocket` grow together, one entry per table line after the header. A row with
  // 3 sockets gives 4 entries: the row with "3" in the last column, then one per socket. The
  // sockets travel as notes so that a long one does not widen a column.
  std::vector<NotedRow> counted;
  std::vector<bool> isSocket;
  for (const SocketRow& r : rows) {
    if (r.note) {
      counted.push_back(NotedRow{r.cells, r.note});
      isSocket.push_back(false);
      continue;
    }
    NotedRow count{r.cells, std::nullopt};
    count.cells.resize(lead);
    count.cells.push_back(r.sockets.empty() ? "-" : std::to_string(r.sockets.size()));
    counted.push_back(std::move(count));
    isSocket.push_back(false);
    for (const std::string& socket : r.sockets) {
      counted.push_back(NotedRow{RepeatedCells(r, repeat), socket});
      isSocket.push_back(true);
    }
  }
  std::vector<std::string> table = RenderNotedTable(columns, counted, 0);
  constexpr size_t kIndent = 4;    // a socket under its row when no cells are repeated
  constexpr size_t kMinRoom = 12;  // for a socket after its repeated cells, else they fold too
  std::vector<std::string> lines;
  auto fold = [&](const std::string& line, size_t restIndent) {
    for (std::string& piece : FoldToWidth(line, width, 0, restIndent)) {
      lines.push_back(std::move(piece));
    }
  };
  lines.push_back(CutToWidth(table[0], width));
  for (size_t i = 0; i < counted.size(); i++) {
    const std::string& line = table[i + 1];
    // A row or a problem, not a socket's own line.
    if (!isSocket[i]) {
      // A note is free text, cut to the width; a row's cells are folded, never cut.
      if (counted[i].note || DisplayWidth(line) <= width) {
        lines.push_back(CutToWidth(line, width));
      } else {
        fold(line, kIndent);
      }
      continue;
    }
    // RenderNotedTable ended the line with this same sanitized text, so taking its byte length off
    // the end leaves the repeated cells and their padding. This relies on the table having been
    // rendered uncut.
    const std::string socket = Sanitize(*counted[i].note);
    // With nothing repeated, the padded table line is dropped and the socket is folded anew at the
    // small indent.
    if (repeat == 0) {
      for (std::string& piece : FoldToWidth(socket, width, kIndent, kIndent + 2)) {
        lines.push_back(std::move(piece));
      }
      continue;
    }
    // The repeated cells lead every socket's line, so that grep finds its process with it.
    const std::string prefix = line.substr(0, line.size() - socket.size());
    const size_t start = DisplayWidth(prefix);
    // At width 80 a prefix of 20 columns leaves 60 for the socket; one of 70 leaves less than
    // kMinRoom, and the whole line is folded instead.
    if (start + kMinRoom > width) {
      fold(line, kIndent);
      continue;
    }
    // The check above leaves at least kMinRoom columns. A width of 0 must not get here, as
    // FoldToWidth takes it for no limit.
    std::vector<std::string> pieces = FoldToWidth(socket, width - start, 0, 2);
    lines.push_back(prefix + pieces[0]);
    for (size_t k = 1; k < pieces.size(); k++) {
      lines.push_back(std::string(start, ' ') + pieces[k]);
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> RenderSocketTable(const std::vector<Column>& columns,
                                           const std::vector<SocketRow>& rows, size_t width,
                                           size_t repeat) {
  const size_t lead = columns.empty() ? 0 : columns.size() - 1;
  // Keeps the repeated cells out of the last column, which belongs to the socket.
  repeat = std::min(repeat, lead);
  // Rendered in full first and then measured. One line that is too wide, a note's included,
  // switches the whole table to the other layout, so the two are never mixed.
  std::vector<std::string> lines = RenderNotedTable(columns, SocketsBeside(rows, lead, repeat), 0);
  if (width == 0 || std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return DisplayWidth(line) <= width;
      })) {
    return lines;
  }
  return SocketsBelow(columns, rows, width, lead, repeat);
}

}  // namespace hostagent::hostctl
