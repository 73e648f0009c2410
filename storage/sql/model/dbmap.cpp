/*
 * Writes one record per call: a statement is built from what the record's mapper reports, then run
 * on the caller's transaction. The builders ask the mapper for column values and key clause and
 * pass its first failure on, so a failing record sends no SQL. The Ref methods find the mapper by
 * the record's type, execute the statement and turn an unexpected row count into an error. Nothing
 * here commits, and the hooks must have run before the Ref methods are called.
 */
#include "storage/sql/model/dbmap.h"

#include <fmt/format.h>

namespace vesk::sqlmodel {

const utils::Error ErrNoRows = utils::Error::New("sql: no rows in result set");
const utils::Error ErrMultipleRows = utils::Error::New("sql: more than one row for a single-record query");

// An unregistered type becomes an error here, so callers can dereference the value without a null
// check.
utils::Result<const Mapper*> DbMap::MapperOf(std::type_index t) const {
  const Mapper* m = model_.Meta->Find(t);
  if (m == nullptr) return utils::Error::New("no mapper registered for " + TypeName(t));
  return m;
}

// Column names and placeholders grow in the same loop, so the nth name matches the nth bound
// value.
utils::Result<sqldb::Statement> InsertStatement(const Mapper& m, ConstRecordRef rec, bool returning_key) {
  auto vals = m.SQLValues(rec);
  if (!vals.ok()) return vals.error();
  Expr e = Expr::SQL("INSERT INTO " + QuoteIdent(m.Table().name()));
  // With no columns to write, DEFAULT VALUES replaces the two lists, since PostgreSQL rejects an
  // empty pair of parentheses.
  if (vals.value().empty()) {
    e.Append(" DEFAULT VALUES");
  } else {
    std::string cols;
    Expr placeholders;
    for (const auto& [col, v] : vals.value()) {
      if (!cols.empty()) {
        cols += ", ";
        placeholders.Append(", ");
      }
      cols += QuoteIdent(col);
      placeholders.AppendValue(v);
    }
    e.Append(" (" + cols + ") VALUES (").Append(placeholders).Append(")");
  }
  // Only the first key column is read back; front() needs a table with at least one.
  if (returning_key) e.Append(" RETURNING " + QuoteIdent(m.Table().primary_key().front()));
  return e.Build();
}

utils::Result<sqldb::Statement> UpdateStatement(const Mapper& m, ConstRecordRef rec,
                                                const std::vector<std::string>& fields) {
  auto vals = m.SQLValues(rec, fields);
  if (!vals.ok()) return vals.error();
  auto key = m.PKey(rec);
  if (!key.ok()) return key.error();
  // Built before the SET list but appended after it, so the key's bindings follow those of the
  // columns.
  auto where = m.PKeyClause(key.value());
  if (!where.ok()) return where.error();
  Expr e = Expr::SQL("UPDATE " + QuoteIdent(m.Table().name()) + " SET ");
  bool first = true;
  for (const auto& [col, v] : vals.value()) {
    if (!first) e.Append(", ");
    first = false;
    e.Append(QuoteIdent(col) + " = ").AppendValue(v);
  }
  if (first) {
    // Nothing to write (a key that is not set): a statement that keeps
    // the row as it is, so that the row count still tells whether it exists.
    const auto& k = m.Table().primary_key().front();
    e.Append(QuoteIdent(k) + " = " + QuoteIdent(k));
  }
  e.Append(" WHERE ").Append(where.value());
  return e.Build();
}

utils::Result<sqldb::Statement> DeleteStatement(const Mapper& m, ConstRecordRef rec) {
  auto key = m.PKey(rec);
  if (!key.ok()) return key.error();
  auto where = m.PKeyClause(key.value());
  if (!where.ok()) return where.error();
  return Expr::SQL("DELETE FROM " + QuoteIdent(m.Table().name()) + " WHERE ").Append(where.value()).Build();
}

namespace {
// A count above one is reported after the rows have changed, so the caller has to roll back to
// undo it.
utils::Error OneRow(const sqldb::Rows& r) {
  auto n = r.affected_rows();
  if (n == 1) return {};
  if (n == 0) return ErrNoRows;
  return utils::Error::New(fmt::format("sql: expected 1 row affected, got {}", n));
}
}  // namespace

utils::Error DbMap::InsertRef(sqldb::Transaction& tx, RecordRef rec) {
  auto m = MapperOf(rec.type());
  if (!m.ok()) return m.error();
  const Mapper& mp = *m.value();
  // When this is false the insert is judged by its row count alone and the record's key is left as
  // it was.
  bool returning = mp.AutoIncrementPKey() && db_->dialect().name == "postgres";
  auto st = InsertStatement(mp, rec, returning);
  if (!st.ok()) return st.error();
  auto rows = tx.ExecParams(st.value().sql, st.value().bindings);
  if (!returning) {
    if (rows.affected_rows() != 1)
      return utils::Error::New(fmt::format("sql: expected 1 row inserted, got {}", rows.affected_rows()));
    return {};
  }
  // Checked before rows[0] is touched, because an empty result has no first row.
  if (rows.size() != 1) return utils::Error::New(fmt::format("sql: expected 1 returned key, got {}", rows.size()));
  return mp.ScanPKey(rows[0], rec);
}

utils::Error DbMap::UpdateRef(sqldb::Transaction& tx, ConstRecordRef rec, const std::vector<std::string>& fields) {
  auto m = MapperOf(rec.type());
  if (!m.ok()) return m.error();
  auto st = UpdateStatement(*m.value(), rec, fields);
  if (!st.ok()) return st.error();
  return OneRow(tx.ExecParams(st.value().sql, st.value().bindings));
}

utils::Error DbMap::DeleteRef(sqldb::Transaction& tx, ConstRecordRef rec) {
  auto m = MapperOf(rec.type());
  if (!m.ok()) return m.error();
  auto st = DeleteStatement(*m.value(), rec);
  if (!st.ok()) return st.error();
  return OneRow(tx.ExecParams(st.value().sql, st.value().bindings));
}

utils::Result<std::shared_ptr<DbMap>> NewDbMap(std::string_view driver, std::string dsn, int max_open,
                                               uint32_t log_flags, std::shared_ptr<sqldb::LogSink> logger) {
  auto db = sqldb::NewDB(driver, std::move(dsn), max_open, log_flags, std::move(logger));
  if (!db.ok()) return db.error();
  return std::make_shared<DbMap>(db.value(), NewModel());
}

}  // namespace vesk::sqlmodel
