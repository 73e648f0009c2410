#pragma once
// Text tables for the command-line programs: a header shown in capitals,
// rows of cells that may hold line breaks (such a row spans several lines),
// columns as wide as their widest line, cells left-aligned.
//
//   table::Table t(table::Style::Bare);
//   t.SetHeader({"id", "name"});
//   t.Append({"1", "first"});
//   std::cout << t.Render();
//
// Bare:              Bordered:           RowRules: as Bordered, with a
//   ID NAME            +----+-------+      rule between rows as well.
//   1  first           | ID | NAME  |
//                      +----+-------+
//                      | 1  | first |
//                      +----+-------+
#include <string>
#include <vector>

namespace vesk::table {

enum class Style {
  Bare,      // no borders, no rule under the header, one blank between columns
  Bordered,  // a frame, a rule under the header
  RowRules,  // a frame, a rule under the header and between rows
};

class Table {
 public:
  explicit Table(Style style = Style::Bare) : style_(style) {}

  // The header cells, given in any case and shown in capitals. No header:
  // no header line (and no rule under it).
  void SetHeader(std::vector<std::string> cells) { header_ = std::move(cells); }
  // A row; rows shorter than the widest are padded with empty cells.
  void Append(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  size_t Rows() const { return rows_.size(); }

  // The whole table, each line ending with a line break; lines carry no
  // trailing blanks in the bare style. No header and no rows: empty.
  std::string Render() const;

 private:
  Style style_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// The width of a text on a terminal: its code points (UTF-8), each taken
// as one column.
size_t DisplayWidth(const std::string& text);

}  // namespace vesk::table
