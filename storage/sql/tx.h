#pragma once
// What every SQL storage is built from: its base (database handle and
// logger), one transaction per operation (TxHelper over the row mapper,
// RawSQLTxHelper for plain SQL, both rolled back on destruction unless
// committed), reads without a transaction (ReadHelper), and the "SQL
// Query" trace of plain statements.
//
// Round trips (each costs the server's answer): a transaction's BEGIN goes
// with its first statement, each statement is one round trip, COMMIT or
// ROLLBACK one more, a transaction that ran nothing none. So:
//   - a read of one statement: base_.MustRead(ctx), then Select/SelectSingle
//     /Query/QueryRow on it. One round trip, no BEGIN and no ROLLBACK (the
//     server runs it in its own implicit transaction);
//   - reads that must see one snapshot, cursors, reads with FOR UPDATE that
//     guard a later write: a transaction, as before;
//   - several statements of one step that need not wait for each other's
//     answers: ExecBatch (one round trip; in a transaction, or on the handle
//     as one implicit transaction that keeps all or nothing);
//   - the last writes of a transaction and its COMMIT: CommitWith, one
//     round trip for both (a transaction of writes only, whose answers are
//     not needed before the end, is then one round trip in all).
//
//   auto rd = base_.MustRead(ctx);                      // no transaction
//   auto row = rd.SelectSingle<sqlmodel::Account>(q);
//   auto tx = base_.MustBeginContext(ctx);              // (RawSQLBase) nothing sent yet
//   auto got = tx.Exec("SELECT ... FOR UPDATE", {id});  // BEGIN + SELECT: one round trip
//   const sqldb::Statement last[] = {{"UPDATE ...", {id}}, {"INSERT ...", {id}}};
//   if (auto done = tx.CommitWith(last); !done.ok()) return done.error();  // one round trip
//
// Database failures are raised (utils::Exception); the commit and rollback
// wrappers return theirs and log them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/logger/logger.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::sqlstorage {

// "no duration measurement": finishes the trace of a statement whose
// outcome is only known later (a single-row query).
extern const utils::Error ErrNoDuration;

// Raised when a transaction cannot begin, after the line "Cannot start a
// transaction" told it: callers that log what they catch can leave it out.
// Its text and Is() are those of the database's failure; it is also
// storage::ErrDatabaseUnreachable.
struct TransactionNotStartedError : utils::ErrorNode {
  bool Matches(const utils::ErrorNode& target) const override;
};

// Ends one open transaction: commit or roll back once, logging failures.
class TxEnd {
 public:
  TxEnd(sqldb::Transaction tx, logger::BaseLogger log) : tx_(std::move(tx)), log_(std::move(log)) {}
  TxEnd(TxEnd&&) noexcept = default;
  TxEnd& operator=(TxEnd&&) = delete;
  // Rolls back what was not committed.
  ~TxEnd() { RollbackIfOpened(); }

  // Sets complete whatever the outcome; a failure is logged "Error on
  // commit" and returned.
  utils::Error Commit();
  // Commit, raising its failure.
  void MustCommit();
  // The statements and the commit in one round trip
  // (sqldb::Transaction::CommitWith): complete whatever the outcome; a
  // failure, a statement's or the commit's, is logged "Error on commit"
  // and returned, and nothing of the transaction is kept.
  utils::Result<std::vector<sqldb::Rows>> CommitWith(std::span<const sqldb::Statement> statements);
  // Sets complete; a failure is logged "Error on rollback" and returned.
  utils::Error Rollback();
  void BlindRollback() { (void)Rollback(); }
  void RollbackIfOpened();
  bool complete() const { return complete_; }

  // The transaction itself, for what the wrappers do not trace.
  sqldb::Transaction& tx() { return tx_; }
  const logger::BaseLogger& logger() const { return log_; }

 private:
  sqldb::Transaction tx_;
  logger::BaseLogger log_;
  bool complete_ = false;
};

// A transaction of the row mapper. Its statements are logged by the
// database handle (statement and bindings lines, as the log flags ask).
class TxHelper : public TxEnd {
 public:
  TxHelper(sqldb::Transaction tx, sqlmodel::DbMap& dbm, logger::BaseLogger log)
      : TxEnd(std::move(tx), std::move(log)), dbm_(&dbm) {}
  TxHelper(TxHelper&&) noexcept = default;

  sqlmodel::DbMap& dbm() const { return *dbm_; }

  template <class R>
  utils::Error Insert(R& rec) {
    return dbm_->Insert(tx(), rec);
  }
  template <class R>
  utils::Error Update(R& rec, const std::vector<std::string>& fields = {}) {
    return dbm_->Update(tx(), rec, fields);
  }
  template <class R>
  utils::Error Delete(const R& rec) {
    return dbm_->Delete(tx(), rec);
  }
  template <class R>
  utils::Result<std::vector<R>> Select(const sqlmodel::SelectBuilder& q) {
    return dbm_->Select<R>(tx(), q);
  }
  template <class R>
  utils::Result<std::optional<R>> SelectSingle(const sqlmodel::SelectBuilder& q) {
    return dbm_->SelectSingle<R>(tx(), q);
  }
  // A hand-written statement on this transaction.
  sqldb::Rows ExecRaw(const sqldb::RawSQLBuilder& raw) { return tx().ExecRaw(raw); }
  // The statements sent together, one round trip (sqldb::Transaction::ExecBatch).
  std::vector<sqldb::Rows> ExecBatch(std::span<const sqldb::Statement> statements) {
    return tx().ExecBatch(statements);
  }

 private:
  sqlmodel::DbMap* dbm_;
};

// Finishes a trace with the statement's error (none on success).
class Trace {
 public:
  Trace() = default;  // traces nothing
  void Finish(const utils::Error& err);
  bool active() const { return active_; }

 private:
  friend Trace TraceQuery(uint32_t, const logger::BaseLogger&, std::string_view, const sqldb::Params&);
  bool active_ = false;
  uint32_t flags_ = 0;
  logger::BaseLogger log_;
  std::string sql_;
  sqldb::Params args_;
  std::chrono::steady_clock::time_point start_;
};

// Starts the trace of one statement: nothing when the flags ask for
// nothing or the logger is above debug. The line is "SQL Query" at debug
// with "query" (flag 2), "args" (flag 4; never for a statement with a
// secret argument), then the error and "duration", or
// "no-duration-measure" for ErrNoDuration.
Trace TraceQuery(uint32_t flags, const logger::BaseLogger& log, std::string_view sql, const sqldb::Params& args);

// The JSON array of the "args" field: each argument's JSON encoding, or
// {"arg first 512 bytes": <base64>, "len": <n>} for an encoding over 512
// bytes.
std::string TraceArgsJSON(const sqldb::Params& args);

// A plain transaction whose statements are traced.
class RawSQLTxHelper : public TxEnd {
 public:
  RawSQLTxHelper(sqldb::Transaction tx, logger::BaseLogger log, uint32_t flags)
      : TxEnd(std::move(tx), std::move(log)), flags_(flags) {}
  RawSQLTxHelper(RawSQLTxHelper&&) noexcept = default;

  // Raise the database's failure after tracing it.
  sqldb::Rows Exec(std::string_view sql, const sqldb::Params& params = {});
  sqldb::Rows Query(std::string_view sql, const sqldb::Params& params = {}) { return Exec(sql, params); }
  // Traced without a duration, whatever happens.
  sqldb::Rows QueryRow(std::string_view sql, const sqldb::Params& params = {});
  // The statements sent together, one round trip, each traced.
  std::vector<sqldb::Rows> ExecBatch(std::span<const sqldb::Statement> statements);
  // TxEnd::CommitWith, each statement traced.
  utils::Result<std::vector<sqldb::Rows>> CommitWith(std::span<const sqldb::Statement> statements);

  uint32_t log_flags() const { return flags_; }

 private:
  uint32_t flags_;
};

// Reads outside any transaction: each statement runs alone on the server
// (its own implicit transaction and snapshot), one round trip, no BEGIN
// and no ROLLBACK. The session is leased when the helper is made and kept
// until it ends. Statements are traced as a RawSQLTxHelper's (Query,
// QueryRow) or not (ExecRaw, the row mapper's selects), as there.
class ReadHelper {
 public:
  ReadHelper(sqldb::Conn conn, sqlmodel::DbMap& dbm, logger::BaseLogger log, uint32_t flags)
      : conn_(std::move(conn)), dbm_(&dbm), log_(std::move(log)), flags_(flags) {}
  ReadHelper(ReadHelper&&) noexcept = default;

  template <class R>
  utils::Result<std::vector<R>> Select(const sqlmodel::SelectBuilder& q) {
    return dbm_->Select<R>(conn_, q);
  }
  template <class R>
  utils::Result<std::optional<R>> SelectOne(const sqlmodel::SelectBuilder& q) {
    return dbm_->SelectOne<R>(conn_, q);
  }
  template <class R>
  utils::Result<std::optional<R>> SelectSingle(const sqlmodel::SelectBuilder& q) {
    return dbm_->SelectSingle<R>(conn_, q);
  }
  sqldb::Rows ExecRaw(const sqldb::RawSQLBuilder& raw) { return conn_.ExecRaw(raw); }
  sqldb::Rows Query(std::string_view sql, const sqldb::Params& params = {});
  sqldb::Rows QueryRow(std::string_view sql, const sqldb::Params& params = {});
  // Reads sent together, one round trip (sqldb::Conn::ExecBatch), each
  // traced. Each still sees what was committed when it started.
  std::vector<sqldb::Rows> ExecBatch(std::span<const sqldb::Statement> statements);

  sqldb::Conn& conn() { return conn_; }
  const logger::BaseLogger& logger() const { return log_; }
  uint32_t log_flags() const { return flags_; }

 private:
  sqldb::Conn conn_;
  sqlmodel::DbMap* dbm_;
  logger::BaseLogger log_;
  uint32_t flags_;
};

// Begins a transaction on the handle bound to ctx (cancelling ctx aborts
// the running statement). A failure is logged "Cannot start a
// transaction" and raised.
TxHelper MustBeginContext(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log);
RawSQLTxHelper RawSQLMustBeginContext(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log);
// A session for reads bound to ctx. A failure to get one is logged and
// raised as MustBeginContext's is ("Cannot start a transaction",
// TransactionNotStartedError), so callers tell an unreachable database
// apart the same way.
ReadHelper MustRead(const utils::Context& ctx, sqlmodel::DbMap& dbm, const logger::BaseLogger& log);

// The base of the storages: the handle and the logger.
struct Base {
  std::shared_ptr<sqlmodel::DbMap> db;
  logger::BaseLogger logger;
  TxHelper MustBeginContext(const utils::Context& ctx) const {
    return sqlstorage::MustBeginContext(ctx, *db, logger);
  }
  ReadHelper MustRead(const utils::Context& ctx) const { return sqlstorage::MustRead(ctx, *db, logger); }
};

struct RawSQLBase {
  std::shared_ptr<sqlmodel::DbMap> db;
  logger::BaseLogger logger;
  RawSQLTxHelper MustBeginContext(const utils::Context& ctx) const {
    return RawSQLMustBeginContext(ctx, *db, logger);
  }
  ReadHelper MustRead(const utils::Context& ctx) const { return sqlstorage::MustRead(ctx, *db, logger); }
};

}  // namespace vesk::sqlstorage
