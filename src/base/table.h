// A column-aligning writer for the command tables: cells separated by tabs, every cell but the last
// of a line padded with blanks to its column's widest cell plus a fixed padding, widths counted in
// code points, output written once when the table is complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovra {

class TableWriter {
 public:
  explicit TableWriter(size_t padding = 2) : padding_(padding) {}
  // Appends text; "\t" ends a cell, "\n" ends a line.
  void write(std::string_view text);
  // The aligned table; an unterminated last line is included as it stands.
  std::string flush();

 private:
  size_t padding_;
  std::vector<std::vector<std::string>> lines_{{}};
  std::string cell_;
};

size_t runeCount(std::string_view s);

}  // namespace ovra
