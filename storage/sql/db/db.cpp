#include "storage/sql/db/db.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "storage/sql/db/pool.h"
#include "storage/sql/db/wire.h"

namespace vesk::sqldb {
namespace detail {

// What a handle and everything leased from it share.
struct Shared {
  std::shared_ptr<Pool> pool;
  Dialect dialect;
  QueryBuilderLogger logger;
};

}  // namespace detail

namespace {

using detail::Outcome;
using detail::PooledConn;
using detail::Shared;
using detail::Step;
using detail::StatementCache;

void Log(Shared& sh, std::string_view sql, const Params& params) {
  if (sh.logger.LogFlags() & (kLogSQL | kLogBindings)) {
    sh.logger.LogStatement(sql, (sh.logger.LogFlags() & kLogBindings) ? FormatBindings(params) : std::string());
  }
}

bool StartsWithWord(std::string_view sql, std::initializer_list<std::string_view> words) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  for (std::string_view w : words) {
    if (sql.size() - i < w.size()) continue;
    bool same = true;
    for (size_t k = 0; k < w.size() && same; ++k) {
      same = std::toupper(static_cast<unsigned char>(sql[i + k])) == w[k];
    }
    if (!same) continue;
    if (i + w.size() == sql.size()) return true;
    const unsigned char next = static_cast<unsigned char>(sql[i + w.size()]);
    if (!std::isalnum(next) && next != '_') return true;
  }
  return false;
}

// Statements worth a plan of their own on the session: queries and row
// changes. Utility statements (BEGIN, SET, DDL) go unnamed as before.
bool Cacheable(const Step& s) {
  return !s.prepared && StartsWithWord(s.sql, {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH", "VALUES"});
}

// Texts that drop the session's prepared statements on the server.
bool DropsStatements(std::string_view sql) {
  std::string upper(sql);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return upper.find("DISCARD") != std::string::npos || upper.find("DEALLOCATE") != std::string::npos;
}

// The cache's key: the exact text, and the types of its byte parameters,
// which the statement is prepared with.
std::string KeyOf(const Step& s) {
  std::string key(s.sql);
  if (!s.params) return key;
  std::string types;
  bool binary = false;
  for (const auto& p : *s.params) {
    const auto& v = p.value();
    if (std::holds_alternative<Bytes>(v)) {
      types += 'b';
      binary = true;
    } else if (std::holds_alternative<BytesArray>(v)) {
      types += 'B';
      binary = true;
    } else {
      types += '.';
    }
  }
  if (binary) {
    key += '\0';
    key += types;
  }
  return key;
}

// The server refused a cached statement: a schema change altered what it
// returns, or the session lost its statements.
enum class Stale { kNo, kPlan, kAll };
Stale StaleOf(const Outcome& out, std::span<const Step> steps) {
  if (!out.err || out.broken || out.failed >= steps.size() || !steps[out.failed].prepared) return Stale::kNo;
  const std::string state = SQLState(out.err);
  if (state == "26000") return Stale::kAll;  // prepared statement does not exist
  // "cached plan must not change result type", known by its code alone (the
  // text may be in another language): the statement was prepared well
  // before, so the refusal is of its plan, not of its text.
  const Step& s = steps[out.failed];
  if (s.cached && !s.prepare && state == "0A000") return Stale::kPlan;
  return Stale::kNo;
}

// Points each cacheable step at its statement on the session, to be
// prepared by this exchange when new. The keys of the new ones are noted.
void Resolve(StatementCache& cache, std::vector<Step>& steps, std::vector<std::pair<size_t, const std::string*>>& fresh) {
  for (size_t i = 0; i < steps.size(); ++i) {
    Step& s = steps[i];
    if (!Cacheable(s)) continue;
    auto [it, made] = cache.by_key.try_emplace(KeyOf(s));
    auto& e = it->second;
    if (made) {
      e.name = "vesk_s" + std::to_string(++cache.next_name);
      s.prepare = true;
      fresh.emplace_back(i, &it->first);
    }
    e.used = ++cache.tick;
    s.prepared = &e.name;
    s.cached = true;
  }
}

// One exchange on the session: counted, the session marked when lost, the
// statements it prepared noted. Statements of the session's cache are
// prepared at their first use; one the server refused as stale is dropped
// and, when nothing of the exchange was kept (it began outside a
// transaction), the exchange runs once more.
Outcome Run(Shared& sh, PooledConn& pc, const utils::Context& ctx, std::span<const Step> given) {
  StatementCache& cache = pc.cache;
  for (int attempt = 0;; ++attempt) {
    std::vector<Step> steps(given.begin(), given.end());
    if (attempt > 0) {
      // Registered statements the session lost are prepared again.
      std::vector<const std::string*> preparing;
      for (Step& st : steps) {
        if (!st.prepared || st.cached) continue;
        const bool queued = std::any_of(preparing.begin(), preparing.end(),
                                        [&](const std::string* p) { return *p == *st.prepared; });
        st.prepare = !queued && pc.prepared.find(*st.prepared) == pc.prepared.end();
        if (st.prepare) preparing.push_back(st.prepared);
      }
    }
    std::vector<std::pair<size_t, const std::string*>> fresh;
    Resolve(cache, steps, fresh);
    const bool idle = detail::Idle(pc.raw());
    Outcome out = detail::Exchange(pc.raw(), ctx, steps, cache.to_close);
    if (out.sent) sh.pool->CountRoundTrip();
    if (out.broken) pc.broken = true;
    cache.to_close.erase(cache.to_close.begin(), cache.to_close.begin() + static_cast<std::ptrdiff_t>(out.closed));
    bool dropped = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!out.prepared[i] || steps[i].cached) continue;
      pc.prepared.emplace(*steps[i].prepared, sh.pool->PreparedSQL(*steps[i].prepared));
    }
    for (const auto& [i, key] : fresh) {
      if (out.prepared[i]) {
        cache.by_key[*key].ready = true;
      } else {
        const std::string k = *key;
        cache.by_key.erase(k);
      }
    }
    for (const Step& s : steps) {
      if (!s.prepared && StartsWithWord(s.sql, {"DISCARD", "DEALLOCATE"})) dropped = true;
    }
    const Stale stale = StaleOf(out, steps);
    if (stale == Stale::kPlan) {
      const std::string key = KeyOf(steps[out.failed]);
      auto it = cache.by_key.find(key);
      if (it != cache.by_key.end()) {
        cache.to_close.push_back(it->second.name);
        cache.by_key.erase(it);
      }
    }
    if (dropped || stale == Stale::kAll) {
      cache.Clear();
      pc.prepared.clear();
    }
    cache.Evict();
    // Again only where the failed exchange left nothing behind: it began
    // outside a transaction and committed nothing before the failure.
    const bool committed = std::any_of(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(out.failed),
                                       [](const Step& s) { return StartsWithWord(s.sql, {"COMMIT", "END"}); });
    if (stale == Stale::kNo || attempt > 0 || !idle || committed || ctx.Done()) return out;
    if (PQtransactionStatus(pc.raw()) == PQTRANS_INERROR) {
      Step rollback{"ROLLBACK"};
      Outcome undo = detail::Exchange(pc.raw(), ctx, {&rollback, 1});
      if (undo.sent) sh.pool->CountRoundTrip();
      if (undo.broken) pc.broken = true;
      if (undo.err) return out;
    }
    if (!detail::Idle(pc.raw())) return out;
  }
}

// A prepared statement's step: its registered text, and whether this
// session has yet to prepare it.
Step PreparedStep(Shared& sh, PooledConn& pc, const std::string& name, const Params& params,
                  std::shared_ptr<const std::string>& text) {
  auto it = pc.prepared.find(name);
  if (it != pc.prepared.end()) {
    text = it->second;
    return Step{*text, &params, &name, false};
  }
  text = sh.pool->PreparedSQL(name);
  if (!text) throw utils::Exception("no prepared statement named " + name);
  return Step{*text, &params, &name, true};
}

Rows One(Outcome&& out) {
  if (out.err) throw utils::Exception(out.err);
  return std::move(out.rows[0]);
}

std::vector<Rows> All(Outcome&& out) {
  if (out.err) throw utils::Exception(out.err);
  return std::move(out.rows);
}

std::vector<Step> StepsOf(Shared& sh, std::span<const Statement> statements, bool begin) {
  std::vector<Step> steps;
  steps.reserve(statements.size() + 1);
  if (begin) steps.push_back(Step{"BEGIN"});
  for (const auto& st : statements) {
    Log(sh, st.sql, st.bindings);
    steps.push_back(Step{st.sql, &st.bindings});
  }
  return steps;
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
  Log(*shared_, sql, params);
  Step step{sql, &params};
  return One(Run(*shared_, *c_, ctx_, {&step, 1}));
}

Rows Conn::ExecPrepared(const std::string& name, const Params& params) {
  if (!c_) throw utils::Exception(ErrDBClosed);
  std::shared_ptr<const std::string> text;
  Step step = PreparedStep(*shared_, *c_, name, params, text);
  Log(*shared_, step.sql, params);
  return One(Run(*shared_, *c_, ctx_, {&step, 1}));
}

void Conn::ExecScript(std::string_view sql) {
  if (!c_) throw utils::Exception(ErrDBClosed);
  auto& sh = *shared_;
  if (sh.logger.LogFlags() & kLogSQL) sh.logger.LogStatement(sql, "[]");
  Outcome out = detail::ExchangeScript(c_->raw(), ctx_, std::string(sql));
  if (out.sent) sh.pool->CountRoundTrip();
  if (out.broken) c_->broken = true;
  if (DropsStatements(sql)) {
    c_->cache.Clear();
    c_->prepared.clear();
  }
  if (out.err) throw utils::Exception(out.err);
}

std::vector<Rows> Conn::ExecBatch(std::span<const Statement> statements) {
  if (!c_) throw utils::Exception(ErrDBClosed);
  if (statements.empty()) return {};
  auto steps = StepsOf(*shared_, statements, false);
  return All(Run(*shared_, *c_, ctx_, steps));
}

utils::Result<Transaction> Conn::Begin() {
  if (!c_) return ErrDBClosed;
  return Transaction(shared_, c_, ctx_, false);
}

// ---- Transaction

Transaction::Transaction(std::shared_ptr<Shared> shared, PooledConn* c, utils::Context ctx, bool owns)
    : shared_(std::move(shared)), c_(c), ctx_(std::move(ctx)), owns_(owns), state_(State::kPending) {}

Transaction::Transaction(Transaction&& o) noexcept
    : shared_(std::move(o.shared_)),
      c_(std::exchange(o.c_, nullptr)),
      ctx_(o.ctx_),
      owns_(std::exchange(o.owns_, false)),
      state_(std::exchange(o.state_, State::kDone)),
      failed_(std::move(o.failed_)) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    Finish();
    shared_ = std::move(o.shared_);
    c_ = std::exchange(o.c_, nullptr);
    ctx_ = o.ctx_;
    owns_ = std::exchange(o.owns_, false);
    state_ = std::exchange(o.state_, State::kDone);
    failed_ = std::move(o.failed_);
  }
  return *this;
}

Transaction::~Transaction() { Finish(); }

void Transaction::Finish() {
  if (state_ == State::kOpen && c_ && !c_->broken) {
    // Not cancellable: a session left inside a transaction is no use to
    // the next caller.
    Step rollback{"ROLLBACK"};
    if (sqldb::Run(*shared_, *c_, utils::Context::Background(), {&rollback, 1}).err) c_->broken = true;
  }
  state_ = State::kDone;
  if (owns_ && c_) shared_->pool->Release(c_);
  c_ = nullptr;
  owns_ = false;
}

std::vector<Rows> Transaction::Run(std::span<const Step> given, bool commit) {
  const bool begin = state_ == State::kPending;
  std::vector<Step> steps;
  steps.reserve(given.size() + 2);
  if (begin) steps.push_back(Step{"BEGIN"});
  steps.insert(steps.end(), given.begin(), given.end());
  if (commit) steps.push_back(Step{"COMMIT"});
  Outcome out = sqldb::Run(*shared_, *c_, ctx_, steps);
  // Unless BEGIN itself failed, the server is inside the transaction now.
  if (begin && out.sent && !(out.err && out.failed == 0)) state_ = State::kOpen;
  if (commit && out.sent && (!out.err || out.failed == steps.size() - 1)) {
    // The COMMIT ran: the server has ended the transaction either way.
    state_ = State::kDone;
  }
  if (out.err) {
    if (!failed_) failed_ = out.err;
    if (commit) Finish();
    throw utils::Exception(out.err);
  }
  if (commit) {
    Finish();
    if (out.aborted) throw utils::Exception(ErrTxAborted);
    out.rows.pop_back();
  }
  if (begin) out.rows.erase(out.rows.begin());
  return std::move(out.rows);
}

Rows Transaction::ExecParams(std::string_view sql, const Params& params) {
  if (state_ == State::kDone) throw utils::Exception(ErrTxDone);
  Log(*shared_, sql, params);
  Step step{sql, &params};
  return std::move(Run({&step, 1}, false)[0]);
}

Rows Transaction::ExecPrepared(const std::string& name, const Params& params) {
  if (state_ == State::kDone) throw utils::Exception(ErrTxDone);
  std::shared_ptr<const std::string> text;
  Step step;
  try {
    step = PreparedStep(*shared_, *c_, name, params, text);
  } catch (...) {
    if (!failed_) failed_ = utils::ErrorFromException(std::current_exception());
    throw;
  }
  Log(*shared_, step.sql, params);
  return std::move(Run({&step, 1}, false)[0]);
}

std::vector<Rows> Transaction::ExecBatch(std::span<const Statement> statements) {
  if (state_ == State::kDone) throw utils::Exception(ErrTxDone);
  if (statements.empty()) return {};
  return Run(StepsOf(*shared_, statements, false), false);
}

std::vector<Rows> Transaction::CommitWith(std::span<const Statement> statements) {
  if (state_ == State::kDone) throw utils::Exception(ErrTxDone);
  if (statements.empty()) {
    Commit();
    return {};
  }
  if (failed_ || ctx_.Done()) {
    Commit();  // raises as it does there
    return {};
  }
  return Run(StepsOf(*shared_, statements, false), true);
}

void Transaction::Commit() {
  if (state_ == State::kDone) throw utils::Exception(ErrTxDone);
  if (failed_) {
    // Whatever the caller made of the failure, nothing of this transaction
    // is kept: reporting success would lose its writes silently.
    auto err = utils::Error::WithCause(ErrTxAborted.message() + ": " + failed_.message(), ErrTxAborted);
    Finish();
    throw utils::Exception(err);
  }
  if (ctx_.Done()) {
    auto err = utils::Error::Wrap("query canceled", ctx_.Err());
    Finish();
    throw utils::Exception(err);
  }
  if (state_ == State::kPending) {
    Finish();  // nothing was sent, nothing to end
    return;
  }
  Step commit{"COMMIT"};
  Outcome out = sqldb::Run(*shared_, *c_, ctx_, {&commit, 1});
  // Answered or not, the server has ended the transaction (or the session).
  if (!out.err || out.sent) state_ = State::kDone;
  Finish();
  if (out.err) throw utils::Exception(out.err);
  if (out.aborted) throw utils::Exception(ErrTxAborted);
}

void Transaction::Rollback() {
  if (state_ == State::kDone) throw utils::Exception(ErrTxDone);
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
  return Transaction(shared_, c.value(), ctx, true);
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
  Log(*shared_, sql, params);
  Step step{sql, &params};
  return One(Run(*shared_, l.conn(), ctx, {&step, 1}));
}

Rows DB::ExecBinary(const utils::Context& ctx, std::string_view sql, const Params& params) {
  Lease l(*shared_->pool, ctx);
  Log(*shared_, sql, params);
  Step step{sql, &params};
  step.binary_rows = true;
  return One(Run(*shared_, l.conn(), ctx, {&step, 1}));
}

Rows DB::ExecPrepared(const utils::Context& ctx, const std::string& name, const Params& params) {
  Lease l(*shared_->pool, ctx);
  std::shared_ptr<const std::string> text;
  Step step = PreparedStep(*shared_, l.conn(), name, params, text);
  Log(*shared_, step.sql, params);
  return One(Run(*shared_, l.conn(), ctx, {&step, 1}));
}

std::vector<Rows> DB::ExecBatch(const utils::Context& ctx, std::span<const Statement> statements) {
  if (statements.empty()) return {};
  Lease l(*shared_->pool, ctx);
  auto steps = StepsOf(*shared_, statements, false);
  return All(Run(*shared_, l.conn(), ctx, steps));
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
