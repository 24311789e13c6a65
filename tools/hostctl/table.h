// Aligned text tables.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hostagent::hostctl {

struct Column {
  std::string header;
  bool alignRight = false;
};

// The header line and one line per row: each cell padded to its column's widest cell, columns
// two spaces apart, no trailing blanks. Cells are shown as given (sanitize them first). With
// `maxWidth` above 0 a longer line is cut to that many columns, its last one an ellipsis
// ("…") that marks the cut. A row with fewer cells than there are columns is padded with empty
// cells; extra cells are dropped.
std::vector<std::string> RenderTable(const std::vector<Column>& columns,
                                     const std::vector<std::vector<std::string>>& rows,
                                     size_t maxWidth);

}  // namespace hostagent::hostctl
