#pragma once
// The database handle: a bounded pool of PostgreSQL sessions (every one set
// to UTC), sessions and RAII transactions leased from it, plain and prepared
// statements with bound parameters, the statement log and the record hooks.
//
// Statement failures are raised as utils::Exception (carrying an SQLError,
// see errors.h); getting a session or a transaction returns a Result. A
// statement whose Context is cancelled, or passes its deadline, is
// cancelled on the server and raises an error that Is(ctx.Err()).
//
// Round trips: every call below that runs statements is one exchange with
// the server, whatever it sends (a transaction's BEGIN goes with its first
// statement, a statement prepared at its first use on a session with its
// first run, a batch's statements together). A transaction that runs no
// statement sends nothing; its COMMIT or ROLLBACK is one exchange.
//
// Plans: every query and row change (SELECT, INSERT, UPDATE, DELETE, WITH,
// VALUES) is prepared on its session at its first use there and reused
// after, so the server parses it once per session and, after a few runs,
// plans it once (its generic plan, when that costs no more than the ones
// made for the values). A statement is known by its exact text and the
// types of its byte parameters; a session keeps a bounded number of them
// and closes the least recently used. A statement the server refuses
// because a schema change altered what it returns ("cached plan must not
// change result type") is prepared again; the exchange runs again when it
// began outside a transaction (nothing of it was kept), else the failure
// is raised as any failure in a transaction. Utility statements (BEGIN,
// SET, DDL) are sent unnamed, as one-off statements are.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/db/errors.h"
#include "storage/sql/db/params.h"
#include "storage/sql/db/pool_stats.h"
#include "storage/sql/db/query_logger.h"
#include "storage/sql/db/raw_sql.h"
#include "storage/sql/db/rows.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::sqldb {

namespace detail {
class Pool;
struct PooledConn;
struct Shared;
struct Step;
}  // namespace detail

class Transaction;

// One session leased from the pool, returned to it on destruction. Use it
// for what must stay on one session (advisory locks, session settings);
// give it back as you found it: no transaction open, settings (the UTC time
// zone among them) restored.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // One statement in its own implicit transaction: tx.Exec("... $1 ...", v).
  template <class... A>
  Rows Exec(std::string_view sql, const A&... a) {
    return ExecParams(sql, Params{Param(a)...});
  }
  Rows ExecParams(std::string_view sql, const Params& params);
  Rows ExecRaw(const RawSQLBuilder& raw) { return ExecParams(raw.s, raw.bindings); }
  // A statement registered with DB::Prepare, prepared on this session at its
  // first use.
  Rows ExecPrepared(const std::string& name, const Params& params);
  // The whole text as one simple-protocol request: several statements, run
  // by the server as one implicit transaction. No parameters.
  void ExecScript(std::string_view sql);
  // As DB::ExecBatch, on this session.
  std::vector<Rows> ExecBatch(std::span<const Statement> statements);

  // A transaction on this session; the session stays leased to this Conn,
  // which must outlive the transaction.
  utils::Result<Transaction> Begin();

  const utils::Context& context() const { return ctx_; }
  // Statements from now on follow ctx instead of the one given at Acquire.
  void SetContext(utils::Context ctx) { ctx_ = std::move(ctx); }
  // Closes the session instead of returning it to the pool (for session
  // state that could not be undone, e.g. a lock that failed to release).
  void Discard();

 private:
  friend class DB;
  friend class Transaction;
  Conn(std::shared_ptr<detail::Shared> shared, detail::PooledConn* c, utils::Context ctx);
  void Return();

  std::shared_ptr<detail::Shared> shared_;
  detail::PooledConn* c_ = nullptr;
  utils::Context ctx_;
};

// A database transaction. Rolled back on destruction unless committed; its
// session then goes back to the pool (when the transaction owns it).
// BEGIN is sent with the first statement: a transaction that never runs one
// costs no round trip, and its Commit and Rollback send nothing.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&& o) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  template <class... A>
  Rows Exec(std::string_view sql, const A&... a) {
    return ExecParams(sql, Params{Param(a)...});
  }
  Rows ExecParams(std::string_view sql, const Params& params);
  Rows ExecRaw(const RawSQLBuilder& raw) { return ExecParams(raw.s, raw.bindings); }
  Rows ExecPrepared(const std::string& name, const Params& params);
  // The statements in order, sent together: one round trip. The server
  // skips those after a failed one; the first failure is raised (and the
  // transaction is aborted as after any failed statement).
  std::vector<Rows> ExecBatch(std::span<const Statement> statements);

  // Raises on failure (the transaction is then rolled back). After a
  // failed statement the server has aborted the transaction and would
  // answer COMMIT with a silent ROLLBACK: Commit then rolls back and
  // raises ErrTxAborted wrapping that statement's failure.
  void Commit();
  // The statements and the COMMIT sent together: one round trip for the
  // last writes and the end. Raises the first failure, a statement's or
  // the commit's; nothing of the transaction is kept then.
  std::vector<Rows> CommitWith(std::span<const Statement> statements);
  void Rollback();
  bool done() const { return state_ == State::kDone; }

  // Flags of the handle's statement log, for callers tracing their own lines.
  uint32_t LogFlags() const;
  const utils::Context& context() const { return ctx_; }

 private:
  friend class DB;
  friend class Conn;
  Transaction(std::shared_ptr<detail::Shared> shared, detail::PooledConn* c, utils::Context ctx, bool owns);
  void Finish();
  // Sends the steps (after BEGIN when still pending, before COMMIT when
  // asked) in one exchange; the rows of the steps given.
  std::vector<Rows> Run(std::span<const detail::Step> steps, bool commit);

  enum class State { kPending, kOpen, kDone };  // kPending: BEGIN not sent yet

  std::shared_ptr<detail::Shared> shared_;
  detail::PooledConn* c_ = nullptr;
  utils::Context ctx_;
  bool owns_ = false;  // the session returns to the pool with the transaction
  State state_ = State::kDone;
  utils::Error failed_;  // the first failed statement
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A session of its own (waits while the pool is at its bound).
  utils::Result<Conn> Acquire(const utils::Context& ctx);
  // A transaction on a session of its own.
  utils::Result<Transaction> Begin(const utils::Context& ctx);

  // One statement on a pooled session, in its own implicit transaction.
  template <class... A>
  Rows Exec(const utils::Context& ctx, std::string_view sql, const A&... a) {
    return ExecParams(ctx, sql, Params{Param(a)...});
  }
  Rows ExecParams(const utils::Context& ctx, std::string_view sql, const Params& params);
  Rows ExecRaw(const utils::Context& ctx, const RawSQLBuilder& raw) { return ExecParams(ctx, raw.s, raw.bindings); }
  Rows ExecPrepared(const utils::Context& ctx, const std::string& name, const Params& params);
  // As ExecParams, with the rows in the server's binary form: a bytea
  // column is its raw bytes (read with ReadRawBytes), a text column its
  // text; other types are not in their text form, so cast them to text.
  // Large byte values then cost no hex encoding on either side.
  Rows ExecBinary(const utils::Context& ctx, std::string_view sql, const Params& params);
  // The statements sent together (one round trip) as one implicit
  // transaction: all of them are kept, or none (the server skips those
  // after a failed one and undoes those before it; the first failure is
  // raised). No BEGIN and no COMMIT statement: the server commits at the
  // batch's end. Statements that refuse to run in a transaction block
  // (VACUUM, CREATE DATABASE) cannot be batched with others.
  std::vector<Rows> ExecBatch(const utils::Context& ctx, std::span<const Statement> statements);

  // Registers a statement under `name` (once per name) for ExecPrepared on
  // any session.
  void Prepare(const std::string& name, const std::string& sql);

  PoolStats Stats() const;
  const Dialect& dialect() const;
  QueryBuilderLogger& logger();
  const std::string& dsn() const;
  // Closes idle sessions; later acquisitions fail with ErrDBClosed.
  void Close();

  // The default hook entries: run the record's own BeforeInsert or
  // BeforeUpdate when it has one. Row mappers call these around every
  // insert and update of a record.
  template <class R>
  utils::Error RunBeforeInsert(R& record) {
    if constexpr (requires { record.BeforeInsert(*this); }) {
      return record.BeforeInsert(*this);
    } else {
      return {};
    }
  }
  template <class R>
  void RunBeforeUpdate(R& record) {
    if constexpr (requires { record.BeforeUpdate(*this); }) record.BeforeUpdate(*this);
  }

 private:
  friend utils::Result<std::shared_ptr<DB>> NewDB(std::string_view, std::string, int, uint32_t,
                                                  std::shared_ptr<LogSink>);
  explicit DB(std::shared_ptr<detail::Shared> shared);
  std::shared_ptr<detail::Shared> shared_;
};

// Opens a handle for `driver` ("postgres") and the data-source name. The
// DSN is read here: one libpq cannot read is refused as "invalid database
// DSN" (without its text, which may hold the password). No connection is
// made here: a wrong host or password shows at the first statement, in a
// text with the password redacted. Connection attempts end with their
// context, take at most connect_timeout (10 s when neither the DSN nor
// PGCONNECT_TIMEOUT sets it) and, while they wait, say so at info in the
// statement log. max_open <= 0 sets no bound. log_flags: kLogSQL and
// kLogBindings; `logger` may be null (no statement log).
utils::Result<std::shared_ptr<DB>> NewDB(std::string_view driver, std::string dsn, int max_open, uint32_t log_flags,
                                         std::shared_ptr<LogSink> logger);

}  // namespace vesk::sqldb
