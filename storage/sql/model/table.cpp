/*
 * Holds table descriptions in memory and derives SQL text from them. The constructor files columns
 * by name and collects the primary key, AddIndex adds indexes afterwards, and the equality
 * operators compare descriptions part by part. Key and index names are built from column names, so
 * renaming a column changes them too.
 */
#include "storage/sql/model/table.h"

#include "utils/text.h"

namespace vesk::sqlmodel {

std::string_view FKActionText(FKAction a) {
  switch (a) {
    case FKAction::kCascade:
      return "CASCADE";
    case FKAction::kSetNull:
      return "SET NULL";
    case FKAction::kNone:
      break;
  }
  return "";
}

// For table event with envelope_id and event_id this gives u_event_envelope_id_event_id.
std::string UniqueKeyDesc::Name(std::string_view table) const {
  return "u_" + std::string(table) + "_" + utils::Join(columns, "_");
}

TableDesc::TableDesc(std::string name, std::vector<ColumnDesc> columns, std::optional<UniqueKeyDesc> unique,
                     std::vector<ForeignKeyDesc> foreign_keys)
    : name_(std::move(name)), fkeys_(std::move(foreign_keys)), unique_(std::move(unique)) {
  for (auto& c : columns) {
    // Key order follows the columns argument, because the map sorts by name and loses it.
    if (c.primary_key) pkey_.push_back(c.name);
    // The key is copied first, since c is moved from in the same call; a repeated name keeps its
    // first column.
    std::string n = c.name;
    columns_.emplace(std::move(n), std::move(c));
  }
}

const ColumnDesc* TableDesc::Column(std::string_view name) const {
  auto it = columns_.find(name);
  return it == columns_.end() ? nullptr : &it->second;
}

void TableDesc::AddIndex(std::vector<std::string> columns) {
  IndexDesc ix{name_, std::move(columns), {}};
  // Reads ix.columns because the parameter was moved from above.
  ix.name = "i_" + utils::Join(ix.columns, "_");
  indexes_.push_back(std::move(ix));
}

bool TableDesc::operator==(const TableDesc& o) const {
  return name_ == o.name_ && columns_ == o.columns_ && pkey_ == o.pkey_ && fkeys_ == o.fkeys_ &&
         unique_ == o.unique_ && indexes_ == o.indexes_;
}

bool operator==(const ColumnType& a, const ColumnType& b) {
  return a.name == b.name && a.size == b.size && a.is_unsigned == b.is_unsigned;
}
bool operator==(const ColumnDesc& a, const ColumnDesc& b) {
  return a.name == b.name && a.table == b.table && a.type == b.type && a.constraints == b.constraints &&
         a.auto_increment == b.auto_increment && a.primary_key == b.primary_key;
}
bool operator==(const ForeignKeyDesc& a, const ForeignKeyDesc& b) {
  return a.columns == b.columns && a.ref_table == b.ref_table && a.ref_columns == b.ref_columns &&
         a.on_update == b.on_update && a.on_delete == b.on_delete;
}
bool operator==(const UniqueKeyDesc& a, const UniqueKeyDesc& b) { return a.columns == b.columns; }
bool operator==(const IndexDesc& a, const IndexDesc& b) {
  return a.table == b.table && a.columns == b.columns && a.name == b.name;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling keeps an inner quote part of the name: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string DropTableSQL(const TableDesc& t) { return "DROP TABLE " + QuoteIdent(t.name()); }

}  // namespace vesk::sqlmodel
