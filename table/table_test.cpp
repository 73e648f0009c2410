/*
 * Compares the whole text Render returns, blanks included, for each style and for tables lacking a
 * header, rows or both. Sample feeds the same cells to the bare and the bordered test, so a
 * difference between their expected texts comes from the style alone.
 */
#include "table/table.h"

#include <gtest/gtest.h>

namespace vesk::table {
namespace {

Table Sample(Style style) {
  Table t(style);
  t.SetHeader({"id", "name", "csr fingerprint"});
  t.Append({"1", "ctl", "ab:cd"});
  // One cell of three lines beside cells of one: the row takes three lines, and the other columns
  // are blank on the last two.
  t.Append({"22", "a longer name", "-----BEGIN\nbody\n-----END"});
  // Two cells short of the header, so Render has to fill them in.
  t.Append({"3"});
  return t;
}

TEST(Table, Bare) {
  EXPECT_EQ(Sample(Style::Bare).Render(),
            "ID NAME          CSR FINGERPRINT\n"
            "1  ctl           ab:cd\n"
            "22 a longer name -----BEGIN\n"
            "                 body\n"
            "                 -----END\n"
            "3\n");
}

TEST(Table, BorderedWithHeaderRule) {
  EXPECT_EQ(Sample(Style::Bordered).Render(),
            "+----+---------------+-----------------+\n"
            "| ID | NAME          | CSR FINGERPRINT |\n"
            "+----+---------------+-----------------+\n"
            "| 1  | ctl           | ab:cd           |\n"
            "| 22 | a longer name | -----BEGIN      |\n"
            "|    |               | body            |\n"
            "|    |               | -----END        |\n"
            "| 3  |               |                 |\n"
            "+----+---------------+-----------------+\n");
}

TEST(Table, RowRules) {
  Table t(Style::RowRules);
  t.SetHeader({"k", "v"});
  t.Append({"a", "x\ny"});
  t.Append({"b", "z"});
  EXPECT_EQ(t.Render(),
            "+---+---+\n"
            "| K | V |\n"
            "+---+---+\n"
            "| a | x |\n"
            "|   | y |\n"
            "+---+---+\n"
            "| b | z |\n"
            "+---+---+\n");
}

TEST(Table, WidthsCountCharactersAndEmptyTables) {
  Table t;
  t.SetHeader({"name", "x"});
  // Five bytes but two code points: NAME makes the column 4 wide, so 2 blanks of padding and 1
  // between columns precede the "1".
  t.Append({"é€", "1"});
  EXPECT_EQ(t.Render(), "NAME X\né€   1\n");

  EXPECT_EQ(Table().Render(), "");
  Table headerOnly(Style::Bordered);
  headerOnly.SetHeader({"a"});
  // The rule under the header is also the bottom of the frame, and it must not appear twice.
  EXPECT_EQ(headerOnly.Render(), "+---+\n| A |\n+---+\n");
  Table noHeader(Style::Bordered);
  noHeader.Append({"a", "b"});
  EXPECT_EQ(noHeader.Render(), "+---+---+\n| a | b |\n+---+---+\n");
}

}  // namespace
}  // namespace vesk::table
