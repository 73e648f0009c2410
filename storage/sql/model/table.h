#pragma once
// Descriptions of tables as the query builder sees them: columns, keys,
// foreign keys and indexes. They describe the mapped tables to the
// statements built from them; nothing creates or checks a table from them
// (the tables come from the migrations only).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::sqlmodel {

struct ColumnType {
  std::string name;         // "VARCHAR", "TEXT", "UUID", "BIGINT", ...
  std::optional<int> size;  // 255 for VARCHAR
  bool is_unsigned = false;
};

struct ColumnDesc {
  std::string name;
  std::string table;
  ColumnType type;
  std::vector<std::string> constraints;  // "NOT NULL" or "NULL"
  bool auto_increment = false;
  bool primary_key = false;
};

// Delete (and update) actions of a foreign key.
enum class FKAction { kNone, kCascade, kSetNull };
std::string_view FKActionText(FKAction a);  // "", "CASCADE", "SET NULL"

struct ForeignKeyDesc {
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  FKAction on_update = FKAction::kNone;
  FKAction on_delete = FKAction::kNone;
};

struct UniqueKeyDesc {
  std::vector<std::string> columns;
  // "u_" + table + "_" + the columns joined by "_".
  std::string Name(std::string_view table) const;
};

struct IndexDesc {
  std::string table;
  std::vector<std::string> columns;
  std::string name;  // "i_" + the columns joined by "_"
};

class TableDesc {
 public:
  TableDesc() = default;
  // Columns in declaration order; the primary key is the columns flagged
  // as such, in that order.
  TableDesc(std::string name, std::vector<ColumnDesc> columns, std::optional<UniqueKeyDesc> unique,
            std::vector<ForeignKeyDesc> foreign_keys);

  const std::string& name() const { return name_; }
  // nullptr for a name the table does not have.
  const ColumnDesc* Column(std::string_view name) const;
  const std::map<std::string, ColumnDesc, std::less<>>& columns() const { return columns_; }
  const std::vector<std::string>& primary_key() const { return pkey_; }
  const std::vector<ForeignKeyDesc>& foreign_keys() const { return fkeys_; }
  const std::optional<UniqueKeyDesc>& unique_key() const { return unique_; }
  const std::vector<IndexDesc>& indexes() const { return indexes_; }

  // An index named after its columns.
  void AddIndex(std::vector<std::string> columns);

  bool operator==(const TableDesc&) const;

 private:
  std::string name_;
  std::map<std::string, ColumnDesc, std::less<>> columns_;
  std::vector<std::string> pkey_;
  std::vector<ForeignKeyDesc> fkeys_;
  std::optional<UniqueKeyDesc> unique_;
  std::vector<IndexDesc> indexes_;
};

bool operator==(const ColumnType& a, const ColumnType& b);
bool operator==(const ColumnDesc& a, const ColumnDesc& b);
bool operator==(const ForeignKeyDesc& a, const ForeignKeyDesc& b);
bool operator==(const UniqueKeyDesc& a, const UniqueKeyDesc& b);
bool operator==(const IndexDesc& a, const IndexDesc& b);

// A double-quoted SQL identifier (inner quotes doubled).
std::string QuoteIdent(std::string_view name);
// "DROP TABLE \"<name>\"".
std::string DropTableSQL(const TableDesc& t);

}  // namespace vesk::sqlmodel
