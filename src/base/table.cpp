#include "base/table.h"

#include "base/quote.h"

namespace ovra {

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    decodeRune(s, i, w);
    i += w;
  }
  return n;
}

void TableWriter::write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      lines_.back().push_back(std::move(cell_));
      cell_.clear();
    } else if (c == '\n') {
      lines_.back().push_back(std::move(cell_));
      cell_.clear();
      lines_.emplace_back();
    } else {
      cell_.push_back(c);
    }
  }
}

std::string TableWriter::flush() {
  // The last cell of each line is not aligned; a column is a run of consecutive lines that all
  // have a tab-terminated cell at that index, and each run gets its own width.
  const bool openLine = !cell_.empty();
  if (openLine) lines_.back().push_back(std::move(cell_));
  cell_.clear();
  const size_t n = lines_.size() - (openLine ? 0 : 1);
  std::vector<std::vector<size_t>> width(n);
  for (size_t i = 0; i < n; ++i) width[i].assign(lines_[i].empty() ? 0 : lines_[i].size() - 1, 0);
  for (size_t col = 0;; ++col) {
    bool any = false;
    for (size_t i = 0; i < n;) {
      if (width[i].size() <= col) { ++i; continue; }
      any = true;
      size_t j = i, w = 0;
      while (j < n && width[j].size() > col) w = std::max(w, runeCount(lines_[j][col])), ++j;
      for (size_t k = i; k < j; ++k) width[k][col] = w + padding_;
      i = j;
    }
    if (!any) break;
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto& cells = lines_[i];
    for (size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      if (c + 1 < cells.size()) out.append(width[i][c] - runeCount(cells[c]), ' ');
    }
    if (i + 1 < n || !openLine) out.push_back('\n');
  }
  lines_.assign(1, {});
  return out;
}

}  // namespace ovra
