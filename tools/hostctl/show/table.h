// Aligned text tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostagent::hostctl {

struct Column {
  std::string header;
  bool alignRight = false;
  // The column is at least this wide, so that tables printed a row at a time line up.
  size_t minWidth = 0;
};

// The header line and one line per row: each cell padded to its column's widest cell, columns
// two spaces apart, no trailing blanks. Cells are shown as given (sanitize them first). With
// `maxWidth` above 0 a longer line is cut to that many columns, its last one an ellipsis
// ("…") that marks the cut. A row with fewer cells than there are columns is padded with empty
// cells; extra cells are dropped.
std::vector<std::string> RenderTable(const std::vector<Column>& columns,
                                     const std::vector<std::vector<std::string>>& rows,
                                     size_t maxWidth);

// `line` when it fits in `width` columns (0: no limit); otherwise cut to width - 1 columns and
// ended with an ellipsis ("…").
std::string CutToWidth(std::string_view line, size_t width);

// A column that may be narrowed, and how far: its cells are then shown with ElideMiddle.
struct Narrowing {
  size_t column;    // index into the columns
  size_t minWidth;  // at least the header's width
};

// The cells of `rows` with the columns in `narrowable` narrowed, in that order and each only as
// far as needed, so that the table's lines fit `width` (0: no limit) where that can be done.
// Columns that are not listed are never narrowed, so their cells stay whole even when the lines
// stay wider than `width`.
std::vector<std::vector<std::string>> NarrowCells(const std::vector<Column>& columns,
                                                  std::vector<std::vector<std::string>> rows,
                                                  size_t width,
                                                  const std::vector<Narrowing>& narrowable);

// Each column's width for these rows: its widest cell, header or minWidth.
std::vector<size_t> ColumnWidths(const std::vector<Column>& columns,
                                 const std::vector<std::vector<std::string>>& rows);

// A row whose `note` is set shows its cells and then the note, which does not widen any column.
struct NotedRow {
  std::vector<std::string> cells;
  std::optional<std::string> note;
};

// Like RenderTable; notes are sanitized, then every line is cut to `width` when above 0, as
// RenderTable cuts it.
std::vector<std::string> RenderNotedTable(const std::vector<Column>& columns,
                                          const std::vector<NotedRow>& rows, size_t width);

// A row of a table whose last column lists sockets.
struct SocketRow {
  std::vector<std::string> cells;    // every column but the last, shown as given
  std::vector<std::string> sockets;  // one entry each; "-" is shown for none
  std::optional<std::string> note;   // set: shown after the cells, in place of the sockets
};

// Each socket on a line of its own, the first beside its row and the others below it with the
// first `repeat` cells of their row repeated and the other columns blank, so that every line
// names its process. Where a line of that would be wider than `width` (0: no limit), the last
// column gives the count instead and the sockets follow their row, one per line: the `repeat`
// cells in their columns, then the socket from the next column on, folded to the width so that
// none is lost from view. A row's cells that still do not fit are folded over several lines,
// never cut; a note is cut.
std::vector<std::string> RenderSocketTable(const std::vector<Column>& columns,
                                           const std::vector<SocketRow>& rows, size_t width,
                                           size_t repeat = 0);

}  // namespace hostagent::hostctl
