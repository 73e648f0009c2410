#include "storage/sql/db/db.h"

#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include <mutex>

#include "storage/sql/db/pool.h"

namespace vesk::sqldb {
namespace detail {

// What a handle and everything leased from it share.
struct Shared {
  std::shared_ptr<Pool> pool;
  Dialect dialect;
  QueryBuilderLogger logger;
};

// A bound value as libpqxx takes it: text or NULL.
struct ParamText {
  std::optional<std::string> v;
};

}  // namespace detail
}  // namespace vesk::sqldb

namespace pqxx {
template <>
struct string_traits<vesk::sqldb::detail::ParamText> {
  using T = vesk::sqldb::detail::ParamText;
  static constexpr const char* name() noexcept { return "vesk::sqldb::Param"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const T& p) { return !p.v.has_value(); }
  static T null() { return {}; }
  static void from_string(const char s[], T& out) { out.v = s; }
  static std::string to_string(const T& p) { return *p.v; }
};
}  // namespace pqxx

namespace vesk::sqldb {
namespace {

using detail::PooledConn;
using detail::Shared;

// Cancels the running statement on the server when the context ends. The
// state is shared with the callback, which may run on another thread.
class CancelGuard {
 public:
  CancelGuard(const utils::Context& ctx, pqxx::connection_base* c) : ctx_(ctx), st_(std::make_shared<State>()) {
    st_->c = c;
    id_ = ctx_.OnDone([st = st_] {
      std::lock_guard l(st->mu);
      if (!st->active) return;
      try {
        st->c->cancel_query();
      } catch (...) {
        // Nothing to do: the statement then runs to its end.
      }
    });
  }
  ~CancelGuard() {
    {
      std::lock_guard l(st_->mu);
      st_->active = false;
    }
    ctx_.RemoveOnDone(id_);
  }

 private:
  struct State {
    std::mutex mu;
    pqxx::connection_base* c = nullptr;
    bool active = true;
  };
  const utils::Context& ctx_;
  std::shared_ptr<State> st_;
  uint64_t id_ = 0;
};

utils::Error Cancelled(const utils::Context& ctx) { return utils::Error::Wrap("query canceled", ctx.Err()); }

[[noreturn]] void Raise(const utils::Context& ctx, PooledConn& pc, const std::exception& e) {
  if (dynamic_cast<const pqxx::broken_connection*>(&e) || !pc.c->is_open()) pc.broken = true;
  auto* s = dynamic_cast<const pqxx::sql_error*>(&e);
  if (ctx.Done() && s && s->sqlstate() == kQueryCanceled) throw utils::Exception(Cancelled(ctx));
  throw utils::Exception(detail::FromException(e));
}

// One statement through libpqxx: extended protocol with bound values, or a
// prepared statement; cancelled with the context; logged as the flags ask.
Rows Run(Shared& sh, PooledConn& pc, pqxx::transaction_base& tx, const utils::Context& ctx, std::string_view sql,
         const Params& params, const std::string* prepared) {
  if (sh.logger.LogFlags() & (kLogSQL | kLogBindings)) {
    sh.logger.LogStatement(sql, (sh.logger.LogFlags() & kLogBindings) ? FormatBindings(params) : std::string());
  }
  if (ctx.Done()) throw utils::Exception(Cancelled(ctx));
  std::vector<detail::ParamText> texts;
  texts.reserve(params.size());
  for (const auto& p : params) texts.push_back({p.Text()});
  try {
    CancelGuard guard(ctx, pc.c.get());
    // A cancel that raced with registering found no statement to stop.
    if (ctx.Done()) throw utils::Exception(Cancelled(ctx));
    auto dyn = pqxx::prepare::make_dynamic_params(texts);
    if (prepared) return tx.exec_prepared(*prepared, dyn);
    return tx.exec_params(std::string(sql), dyn);
  } catch (const utils::Exception&) {
    throw;
  } catch (const std::exception& e) {
    Raise(ctx, pc, e);
  }
}

// The text of a registered statement, prepared on this session at its first
// use there; later uses touch no shared state.
const std::string& EnsurePrepared(Shared& sh, PooledConn& pc, const std::string& name) {
  auto it = pc.prepared.find(name);
  if (it != pc.prepared.end()) return *it->second;
  auto sql = sh.pool->PreparedSQL(name);
  if (!sql) throw utils::Exception("no prepared statement named " + name);
  pc.c->prepare(name, *sql);
  return *pc.prepared.emplace(name, std::move(sql)).first->second;
}

}  // namespace

// ---- Conn

Conn::Conn(std::shared_ptr<Shared> shared, PooledConn* c, utils::Context ctx)
    : shared_(std::move(shared)), c_(c), ctx_(std::move(ctx)) {}

Conn::Conn(Conn&& o) noexcept : shared_(std::move(o.shared_)), c_(std::exchange(o.c_, nullptr)), ctx_(o.ctx_) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Return();
    shared_ = std::move(o.shared_);
    c_ = std::exchange(o.c_, nullptr);
    ctx_ = o.ctx_;
  }
  return *this;
}

Conn::~Conn() { Return(); }

void Conn::Discard() {
  if (c_) c_->broken = true;
}

void Conn::Return() {
  if (c_) shared_->pool->Release(std::exchange(c_, nullptr));
}

Rows Conn::ExecParams(std::string_view sql, const Params& params) {
  if (!c_) throw utils::Exception(ErrDBClosed);
  try {
    return Run(*shared_, *c_, c_->Autocommit(), ctx_, sql, params, nullptr);
  } catch (...) {
    c_->autocommit.reset();  // start clean after any failure
    throw;
  }
}

Rows Conn::ExecPrepared(const std::string& name, const Params& params) {
  if (!c_) throw utils::Exception(ErrDBClosed);
  const std::string& sql = EnsurePrepared(*shared_, *c_, name);
  try {
    return Run(*shared_, *c_, c_->Autocommit(), ctx_, sql, params, &name);
  } catch (...) {
    c_->autocommit.reset();
    throw;
  }
}

void Conn::ExecScript(std::string_view sql) {
  if (!c_) throw utils::Exception(ErrDBClosed);
  auto& sh = *shared_;
  if (sh.logger.LogFlags() & kLogSQL) sh.logger.LogStatement(sql, "[]");
  if (ctx_.Done()) throw utils::Exception(Cancelled(ctx_));
  try {
    CancelGuard guard(ctx_, c_->c.get());
    c_->Autocommit().exec(std::string(sql));
  } catch (const utils::Exception&) {
    c_->autocommit.reset();
    throw;
  } catch (const std::exception& e) {
    c_->autocommit.reset();
    Raise(ctx_, *c_, e);
  }
}

utils::Result<Transaction> Conn::Begin() {
  if (!c_) return ErrDBClosed;
  Transaction tx(shared_, c_, ctx_, false);
  try {
    c_->autocommit.reset();  // one transaction object per session at a time
    tx.tx_ = std::make_unique<pqxx::work>(*c_->c);
  } catch (const std::exception& e) {
    if (!c_->c->is_open()) c_->broken = true;
    return detail::FromException(e);
  }
  return tx;
}

// ---- Transaction

Transaction::Transaction(std::shared_ptr<Shared> shared, PooledConn* c, utils::Context ctx, bool owns)
    : shared_(std::move(shared)), c_(c), ctx_(std::move(ctx)), owns_(owns) {}

Transaction::Transaction(Transaction&& o) noexcept
    : shared_(std::move(o.shared_)),
      c_(std::exchange(o.c_, nullptr)),
      ctx_(o.ctx_),
      owns_(std::exchange(o.owns_, false)),
      tx_(std::move(o.tx_)),
      failed_(std::move(o.failed_)) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    Finish();
    shared_ = std::move(o.shared_);
    c_ = std::exchange(o.c_, nullptr);
    ctx_ = o.ctx_;
    owns_ = std::exchange(o.owns_, false);
    tx_ = std::move(o.tx_);
    failed_ = std::move(o.failed_);
  }
  return *this;
}

Transaction::~Transaction() { Finish(); }

void Transaction::Finish() {
  if (tx_) {
    try {
      tx_->abort();
    } catch (...) {
      if (c_) c_->broken = true;
    }
    tx_.reset();
  }
  if (owns_ && c_) shared_->pool->Release(c_);
  c_ = nullptr;
  owns_ = false;
}

Rows Transaction::ExecParams(std::string_view sql, const Params& params) {
  if (!tx_) throw utils::Exception(ErrTxDone);
  try {
    return Run(*shared_, *c_, *tx_, ctx_, sql, params, nullptr);
  } catch (...) {
    Failed();
    throw;
  }
}

Rows Transaction::ExecPrepared(const std::string& name, const Params& params) {
  if (!tx_) throw utils::Exception(ErrTxDone);
  try {
    const std::string& sql = EnsurePrepared(*shared_, *c_, name);
    return Run(*shared_, *c_, *tx_, ctx_, sql, params, &name);
  } catch (...) {
    Failed();
    throw;
  }
}

void Transaction::Failed() {
  if (!failed_) failed_ = utils::ErrorFromException(std::current_exception());
}

void Transaction::Commit() {
  if (!tx_) throw utils::Exception(ErrTxDone);
  if (failed_) {
    // Whatever the caller made of the failure, nothing of this transaction
    // is kept: reporting success would lose its writes silently.
    auto err = utils::Error::WithCause(ErrTxAborted.message() + ": " + failed_.message(), ErrTxAborted);
    Finish();
    throw utils::Exception(err);
  }
  try {
    if (ctx_.Done()) throw utils::Exception(Cancelled(ctx_));
    tx_->commit();
  } catch (const utils::Exception&) {
    Finish();
    throw;
  } catch (const std::exception& e) {
    auto err = detail::FromException(e);
    if (!c_->c->is_open()) c_->broken = true;
    Finish();
    throw utils::Exception(err);
  }
  tx_.reset();
  Finish();
}

void Transaction::Rollback() {
  if (!tx_) throw utils::Exception(ErrTxDone);
  Finish();
}

uint32_t Transaction::LogFlags() const { return shared_->logger.LogFlags(); }

// ---- DB

DB::DB(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
DB::~DB() { shared_->pool->Close(); }

utils::Result<Conn> DB::Acquire(const utils::Context& ctx) {
  auto c = shared_->pool->Acquire(ctx);
  if (!c.ok()) return c.error();
  return Conn(shared_, c.value(), ctx);
}

utils::Result<Transaction> DB::Begin(const utils::Context& ctx) {
  auto c = shared_->pool->Acquire(ctx);
  if (!c.ok()) return c.error();
  Transaction tx(shared_, c.value(), ctx, true);
  try {
    c.value()->autocommit.reset();  // one transaction object per session at a time
    tx.tx_ = std::make_unique<pqxx::work>(*c.value()->c);
  } catch (const std::exception& e) {
    if (!c.value()->c->is_open()) c.value()->broken = true;
    return detail::FromException(e);  // tx returns the session
  }
  return tx;
}

namespace {

// A session leased for one statement. Lighter than a Conn: no copies of the
// handle's or the context's shared state, whose reference counts would
// otherwise bounce between the CPUs of concurrent callers.
class Lease {
 public:
  Lease(detail::Pool& pool, const utils::Context& ctx) : pool_(pool) {
    auto c = pool.Acquire(ctx);
    if (!c.ok()) throw utils::Exception(c.error());
    c_ = c.value();
  }
  ~Lease() { pool_.Release(c_); }
  PooledConn& conn() { return *c_; }

 private:
  detail::Pool& pool_;
  PooledConn* c_;
};

}  // namespace

Rows DB::ExecParams(const utils::Context& ctx, std::string_view sql, const Params& params) {
  Lease l(*shared_->pool, ctx);
  try {
    return Run(*shared_, l.conn(), l.conn().Autocommit(), ctx, sql, params, nullptr);
  } catch (...) {
    l.conn().autocommit.reset();
    throw;
  }
}

Rows DB::ExecPrepared(const utils::Context& ctx, const std::string& name, const Params& params) {
  Lease l(*shared_->pool, ctx);
  const std::string& sql = EnsurePrepared(*shared_, l.conn(), name);
  try {
    return Run(*shared_, l.conn(), l.conn().Autocommit(), ctx, sql, params, &name);
  } catch (...) {
    l.conn().autocommit.reset();
    throw;
  }
}

void DB::Prepare(const std::string& name, const std::string& sql) { shared_->pool->SetPrepared(name, sql); }

PoolStats DB::Stats() const { return shared_->pool->Stats(); }
const Dialect& DB::dialect() const { return shared_->dialect; }
QueryBuilderLogger& DB::logger() { return shared_->logger; }
const std::string& DB::dsn() const { return shared_->pool->dsn(); }
void DB::Close() { shared_->pool->Close(); }

utils::Result<std::shared_ptr<DB>> NewDB(std::string_view driver, std::string dsn, int max_open, uint32_t log_flags,
                                         std::shared_ptr<LogSink> logger) {
  // Only the PostgreSQL client is linked in.
  if (driver != "postgres") {
    return utils::Error::Wrap("DB engine initialization failed",
                              utils::Error::New("sql: unknown driver \"" + std::string(driver) + "\""));
  }
  static const Dialect kPostgres{"postgres"};
  auto info = detail::ParseDSN(dsn);
  if (!info.ok()) return info.error();
  detail::WaitReport report;
  if (logger) {
    report = [logger](const std::string& what) {
      if (logger->Enabled(Level::kInfo)) logger->Write(Level::kInfo, "Waiting for " + what);
    };
  }
  auto shared = std::make_shared<Shared>();
  shared->pool = std::make_shared<detail::Pool>(std::move(dsn), std::move(*info), max_open, std::move(report));
  shared->dialect = kPostgres;
  shared->logger = QueryBuilderLogger(std::move(logger));
  shared->logger.SetLogFlags(log_flags);
  return std::shared_ptr<DB>(new DB(std::move(shared)));
}

}  // namespace vesk::sqldb
