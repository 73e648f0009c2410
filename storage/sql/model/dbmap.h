#pragma once
// The row-mapper layer over a database handle: insert, update and delete of
// one record through its mapper (found in the schema metadata by the
// record's type), and selects that read each row into a record.
//
//   auto dbm = sqlmodel::NewDbMap("postgres", dsn, 4, 0, nullptr);
//   auto tx = (*dbm)->db().Begin(ctx);
//   sqlmodel::Account a{...};
//   (*dbm)->Insert(*tx, a);                        // a.ID, a.CreatedAt set
//   auto& m = (*dbm)->model().Account;
//   auto rows = (*dbm)->Select<sqlmodel::Account>(
//       *tx, sqlmodel::SelectBuilder(m.GetMapper()).Where(m.Name.Eq("x")));
//
// Mapper and hook failures, and row counts other than one, are returned;
// database failures are raised by the handle (utils::Exception).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/sql/db/db.h"
#include "storage/sql/model/model.h"

namespace vesk::sqlmodel {

// "sql: no rows in result set": an update or delete matched no row.
extern const utils::Error ErrNoRows;
// "sql: more than one row for a single-record query".
extern const utils::Error ErrMultipleRows;

class DbMap {
 public:
  DbMap(std::shared_ptr<sqldb::DB> db, Model model) : db_(std::move(db)), model_(std::move(model)) {}

  sqldb::DB& db() const { return *db_; }
  const std::shared_ptr<sqldb::DB>& db_ptr() const { return db_; }
  const Model& model() const { return model_; }
  const Meta& meta() const { return *model_.Meta; }

  // Runs the record's BeforeInsert hook, then INSERTs SQLValues(rec); a key
  // assigned by the database is read back (RETURNING) into the record.
  template <class R>
  utils::Error Insert(sqldb::Transaction& tx, R& rec) {
    if (auto err = db_->RunBeforeInsert(rec)) return err;
    return InsertRef(tx, rec);
  }
  // Runs BeforeUpdate, then UPDATEs the columns of SQLValues(rec, fields)
  // of the row with the record's key; exactly one row must match.
  template <class R>
  utils::Error Update(sqldb::Transaction& tx, R& rec, const std::vector<std::string>& fields = {}) {
    db_->RunBeforeUpdate(rec);
    return UpdateRef(tx, rec, fields);
  }
  // DELETEs the row with the record's key; exactly one row must match.
  template <class R>
  utils::Error Delete(sqldb::Transaction& tx, const R& rec) {
    return DeleteRef(tx, rec);
  }

  // Every row of the query, each read into a fresh record with Scan. The
  // query must select FieldList (SelectBuilder of the record's mapper).
  template <class R>
  utils::Result<std::vector<R>> Select(sqldb::Transaction& tx, const SelectBuilder& q) const {
    auto m = MapperOf(typeid(R));
    if (!m.ok()) return m.error();
    auto st = q.Build();
    auto rows = tx.ExecParams(st.sql, st.bindings);
    std::vector<R> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      R r{};
      if (auto err = m.value()->Scan(row, r)) return err;
      out.push_back(std::move(r));
    }
    return out;
  }
  // The first row, or nullopt.
  template <class R>
  utils::Result<std::optional<R>> SelectOne(sqldb::Transaction& tx, SelectBuilder q) const {
    auto rows = Select<R>(tx, q.Limit(1));
    if (!rows.ok()) return rows.error();
    if (rows.value().empty()) return std::optional<R>();
    return std::optional<R>(std::move(rows.value().front()));
  }

  // The only row, nullopt when none; ErrMultipleRows when there are more.
  template <class R>
  utils::Result<std::optional<R>> SelectSingle(sqldb::Transaction& tx, SelectBuilder q) const {
    auto rows = Select<R>(tx, q.Limit(2));
    if (!rows.ok()) return rows.error();
    if (rows.value().size() > 1) return ErrMultipleRows;
    if (rows.value().empty()) return std::optional<R>();
    return std::optional<R>(std::move(rows.value().front()));
  }

  utils::Result<const Mapper*> MapperOf(std::type_index t) const;

  // Without hooks (they have run).
  utils::Error InsertRef(sqldb::Transaction& tx, RecordRef rec);
  utils::Error UpdateRef(sqldb::Transaction& tx, ConstRecordRef rec, const std::vector<std::string>& fields);
  utils::Error DeleteRef(sqldb::Transaction& tx, ConstRecordRef rec);

 private:
  std::shared_ptr<sqldb::DB> db_;
  Model model_;
};

// A database handle (sqldb::NewDB) with a fresh schema model.
utils::Result<std::shared_ptr<DbMap>> NewDbMap(std::string_view driver, std::string dsn, int max_open,
                                               uint32_t log_flags, std::shared_ptr<sqldb::LogSink> logger);

// Statements the layer runs, for callers that build their own.
utils::Result<sqldb::Statement> InsertStatement(const Mapper& m, ConstRecordRef rec, bool returning_key);
utils::Result<sqldb::Statement> UpdateStatement(const Mapper& m, ConstRecordRef rec,
                                                const std::vector<std::string>& fields);
utils::Result<sqldb::Statement> DeleteStatement(const Mapper& m, ConstRecordRef rec);

}  // namespace vesk::sqlmodel
