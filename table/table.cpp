/*
 * Lays out a text table in two passes. Render first turns header and rows into a grid of cells,
 * each a list of lines, and measures every column; only then does it write, since padding and
 * rules need the final widths. Widths count code points while strings hold bytes, so padding is
 * worked out with DisplayWidth and not size().
 */
#include "table/table.h"

#include <algorithm>

#include "utils/text.h"

namespace vesk::table {

namespace {

using Lines = std::vector<std::string>;

Lines SplitLines(const std::string& cell) {
  Lines lines = utils::Split(cell, "\n");
  for (auto& l : lines) {
    // A "\r" left at the end would count as a column and send the terminal's cursor back to the
    // line's start.
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  return lines;
}

}  // namespace

size_t DisplayWidth(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes look like 10xxxxxx; skipping them counts a code point once, so the
    // 5 bytes of "é€" give 2.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Table::Render() const {
  size_t cols = header_.size();
  for (const auto& r : rows_) cols = std::max(cols, r.size());
  if (cols == 0) return {};

  // Every row as lines per cell.
  std::vector<std::vector<Lines>> grid;
  auto add = [&](const std::vector<std::string>& row, bool upper) {
    // Each cell starts as one empty line, so a short row still has an entry for every column.
    std::vector<Lines> cells(cols, Lines{""});
    for (size_t i = 0; i < row.size(); ++i) cells[i] = SplitLines(upper ? utils::ToUpperASCII(row[i]) : row[i]);
    grid.push_back(std::move(cells));
  };
  if (!header_.empty()) add(header_, true);
  for (const auto& r : rows_) add(r, false);

  std::vector<size_t> width(cols, 0);
  for (const auto& row : grid) {
    for (size_t c = 0; c < cols; ++c) {
      for (const auto& l : row[c]) width[c] = std::max(width[c], DisplayWidth(l));
    }
  }

  const bool framed = style_ != Style::Bare;
  std::string rule;
  if (framed) {
    rule = "+";
    // The 2 is the blank on each side of the text: widths 2 and 4 give "+----+------+".
    for (size_t w : width) rule += std::string(w + 2, '-') + "+";
    rule += "\n";
  }

  std::string out;
  auto emit = [&](const std::vector<Lines>& row) {
    size_t height = 0;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (size_t li = 0; li < height; ++li) {
      std::string line = framed ? "|" : "";
      for (size_t c = 0; c < cols; ++c) {
        const std::string& text = li < row[c].size() ? row[c][li] : std::string();
        // Cannot go below zero: width[c] is the maximum over all lines of the column, and a cell
        // that has run out of lines has width 0.
        std::string pad(width[c] - DisplayWidth(text), ' ');
        if (framed) {
          line += " " + text + pad + " |";
        } else {
          if (c > 0) line += " ";
          line += text + pad;
        }
      }
      // On a line of blanks only, find_last_not_of gives npos and npos + 1 wraps to 0, so the
      // whole line is erased.
      if (!framed) line.erase(line.find_last_not_of(' ') + 1);
      out += line + "\n";
    }
  };

  if (framed) out += rule;
  size_t first = 0;
  if (!header_.empty()) {
    emit(grid[0]);
    if (framed) out += rule;
    first = 1;
  }
  for (size_t i = first; i < grid.size(); ++i) {
    emit(grid[i]);
    if (style_ == Style::RowRules && i + 1 < grid.size()) out += rule;
  }
  // With a header and no rows, size and first are both 1: the rule under the header already closes
  // the frame.
  if (framed && grid.size() > first) out += rule;
  return out;
}

}  // namespace vesk::table
