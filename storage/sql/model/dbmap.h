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
//   // A read of one statement, no transaction:
//   auto one = (*dbm)->SelectSingle<sqlmodel::Account>((*dbm)->Autocommit(ctx), q);
//
// Mapper and hook failures, and row counts other than one, are returned;
// database failures are raised by the handle (utils::Exception).
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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
  // `on` runs the statement: a transaction, a session (sqldb::Conn), or the
  // handle itself (Autocommit(ctx)): a read of one statement needs no
  // transaction around it.
  template <class R, class On>
  utils::Result<std::vector<R>> Select(On& on, const SelectBuilder& q) const {
    auto m = MapperOf(typeid(R));
    if (!m.ok()) return m.error();
    auto st = q.Build();
    auto rows = on.ExecParams(st.sql, st.bindings);
    std::vector<R> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      R r{};
      if (auto err = m.value()->Scan(row, r)) return err;
      out.push_back(std::move(r));
    }
    return out;
  }
  template <class R, class On>
  utils::Result<std::vector<R>> Select(On&& on, const SelectBuilder& q) const
    requires(!std::is_lvalue_reference_v<On>)
  {
    return Select<R>(on, q);
  }
  // The first row, or nullopt.
  template <class R, class On>
  utils::Result<std::optional<R>> SelectOne(On&& on, SelectBuilder q) const {
    auto rows = Select<R>(on, q.Limit(1));
    if (!rows.ok()) return rows.error();
    if (rows.value().empty()) return std::optional<R>();
    return std::optional<R>(std::move(rows.value().front()));
  }

  // The only row, nullopt when none; ErrMultipleRows when there are more.
  template <class R, class On>
  utils::Result<std::optional<R>> SelectSingle(On&& on, SelectBuilder q) const {
    auto rows = Select<R>(on, q.Limit(2));
    if (!rows.ok()) return rows.error();
    if (rows.value().size() > 1) return ErrMultipleRows;
    if (rows.value().empty()) return std::optional<R>();
    return std::optional<R>(std::move(rows.value().front()));
  }

  // The handle as a statement runner for the selects above: each statement
  // on a pooled session in its own implicit transaction (no BEGIN, no
  // ROLLBACK), cancelled with ctx.
  struct AutocommitRunner {
    sqldb::DB& db;
    utils::Context ctx;
    sqldb::Rows ExecParams(std::string_view sql, const sqldb::Params& params) {
      return db.ExecParams(ctx, sql, params);
    }
  };
  AutocommitRunner Autocommit(const utils::Context& ctx) const { return AutocommitRunner{*db_, ctx}; }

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
