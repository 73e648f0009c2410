/*
 * Moves a database schema up or down by running SQL scripts on one session under a PostgreSQL
 * advisory lock. New derives the lock key and creates the version table, so it comes before the
 * other operations. Up and Down then read the recorded version, mark the target dirty, run the
 * script and record the clean result. A failure in between leaves the dirty row, which makes both
 * refuse to run until Force replaces it. The lock belongs to the session, not to a transaction, so
 * it spans all these steps.
 */
#include "migration/migration.h"

#include <fmt/format.h>

#include <thread>

#include "storage/sql/db/db.h"

namespace vesk::migration {

const utils::Error ErrNoChange = utils::Error::New("no change");
const utils::Error ErrNilVersion = utils::Error::New("no migration");
const utils::Error ErrLockTimeout = utils::Error::New("timeout: can't acquire database lock");

namespace {

// Feeds only the lock key; the SQL below spells the table name out. Changing it alone would give a
// different key, and runners with different keys do not exclude each other.
constexpr const char* kTable = "schema_migrations";

// FNV-1a over the NUL-joined names: stable across runs and processes.
int64_t LockKey(std::string_view database, std::string_view schema, std::string_view table) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // Hashes a zero byte after each name, so that "ab", "c" and "a", "bc" are different inputs.
    // The XOR changes nothing by itself; the multiplication marks the boundary.
    h ^= 0;
    h *= 1099511628211ull;
  };
  add(database);
  add(schema);
  add(table);
  // PostgreSQL takes the key as a signed bigint, so the same 64 bits are reinterpreted and may be
  // negative.
  return static_cast<int64_t>(h);
}

utils::Error Dirty(uint64_t v) {
  auto n = std::make_shared<ErrDirty>();
  n->version = v;
  n->text = fmt::format("Dirty database version {}. Fix and force version.", v);
  return utils::Error(n);
}

// Runs fn, turning a raised failure into an Error.
template <class F>
utils::Error Catch(F&& fn) {
  // Locals of fn are destroyed before the handler runs, so a LockGuard inside it has released the
  // lock by the time the Error is returned.
  try {
    return fn();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
}

utils::Result<VersionState> ReadVersion(sqldb::Conn& c) {
  auto rows = c.Exec("SELECT version, dirty FROM schema_migrations LIMIT 1");
  // An empty table gets its own error so that callers can tell a new database from a failed query.
  if (rows.empty()) return ErrNilVersion;
  VersionState v;
  v.version = rows[0][0].as<uint64_t>();
  v.dirty = rows[0][1].as<bool>();
  return v;
}

// The table holds at most one row: replace it in one transaction.
void WriteVersion(sqldb::Conn& c, int64_t version, bool dirty) {
  auto tx = c.Begin();
  if (!tx.ok()) throw utils::Exception(tx.error());
  tx.value().Exec("DELETE FROM schema_migrations");
  // A negative version leaves the table empty, meaning no migration; 0 is stored as a real
  // version.
  if (version >= 0) tx.value().Exec("INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)", version, dirty);
  tx.value().Commit();
}

// Holds the runner's lock on a session until destroyed.
class LockGuard {
 public:
  LockGuard(std::function<void()> unlock) : unlock_(std::move(unlock)) {}
  // Declared after the connection in each caller, so the lock is released before the session is
  // given up. The callback must not throw, as an exception leaving a destructor ends the program.
  ~LockGuard() { unlock_(); }

 private:
  std::function<void()> unlock_;
};

}  // namespace

Migrator::Migrator(std::shared_ptr<sqldb::DB> db, Source src, Options opts)
    : db_(std::move(db)), source_(std::move(src)), opts_(std::move(opts)) {}

Migrator::~Migrator() = default;

void Migrator::Log(std::string_view line) const {
  if (opts_.log) opts_.log(line);
}

utils::Error Migrator::Lock(sqldb::Conn& c, const utils::Context& ctx, bool wait_forever) {
  if (wait_forever) {
    c.SetContext(ctx);  // the server-side wait ends with ctx
    c.Exec("SELECT pg_advisory_lock($1)", lock_key_);
    c.SetContext(utils::Context::Background());
    return {};
  }
  // Polls instead of blocking in the server, so both the deadline and ctx are checked between
  // tries. The deadline is tested after a try, so a timeout of 0 still makes one attempt.
  auto deadline = std::chrono::steady_clock::now() + opts_.lock_timeout;
  for (;;) {
    auto rows = c.Exec("SELECT pg_try_advisory_lock($1)", lock_key_);
    if (rows[0][0].as<bool>()) return {};
    if (std::chrono::steady_clock::now() >= deadline) return ErrLockTimeout;
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
  }
}

void Migrator::Unlock(sqldb::Conn& c) {
  try {
    c.Exec("SELECT pg_advisory_unlock($1)", lock_key_);
  } catch (...) {
    // A session that still holds the lock must not go back to the pool.
    c.Discard();
  }
}

// Takes no lock, so during another runner's step it can report that step's version as dirty.
utils::Result<VersionState> Migrator::Version(const utils::Context& ctx) {
  auto c = db_->Acquire(ctx);
  if (!c.ok()) return c.error();
  try {
    return ReadVersion(c.value());
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
}

utils::Error Migrator::Up(const utils::Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  sqldb::Conn& c = conn.value();
  // Statements under the lock are not cut short: a cancelled script or an
  // unreleased lock would be worse than finishing the step.
  c.SetContext(utils::Context::Background());
  return Catch([&]() -> utils::Error {
    if (auto err = Lock(c, ctx, false)) return err;
    LockGuard unlock([&] { Unlock(c); });
    // Read only once the lock is held, since another runner may have advanced the version during
    // the wait.
    auto cur = ReadVersion(c);
    std::optional<uint64_t> from;
    if (cur.ok()) {
      if (cur.value().dirty) return Dirty(cur.value().version);
      from = cur.value().version;
    } else if (!cur.error().Is(ErrNilVersion)) {
      return cur.error();
    }
    bool applied = false;
    for (uint64_t v : source_.Versions()) {
      // An empty from, unlike version 0, lets a script numbered 0 run. With 3 recorded and
      // versions 1, 3, 4 and 6, scripts 4 and 6 run; the list must be ascending, as the last one
      // applied is what stays recorded.
      if (from && v <= *from) continue;
      const Script* s = source_.Find(v, Direction::kUp);
      if (!s) continue;
      // Checked before the dirty mark is written, so stopping here leaves the previous version
      // recorded as clean.
      if (ctx.Done()) return utils::Error::Wrap("migration stopped", ctx.Err());
      // Committed in its own transaction before the script starts, so the mark survives a script
      // rollback or a crash of the process.
      WriteVersion(c, static_cast<int64_t>(v), true);
      auto start = std::chrono::steady_clock::now();
      try {
        c.ExecScript(s->sql);
      } catch (const utils::Exception& e) {
        // The server rolled the script back; the row stays (v, true).
        return utils::Error::WithCause(fmt::format("migration failed in {}: {}", s->name, e.error().message()),
                                       e.error());
      }
      // If this write fails, the script has taken effect but the row stays dirty, and Force is
      // needed to go on.
      WriteVersion(c, static_cast<int64_t>(v), false);
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      Log(fmt::format("{}/u {} ({:.3f}ms)", v, s->title, ms));
      applied = true;
    }
    return applied ? utils::Error() : ErrNoChange;
  });
}

utils::Error Migrator::Down(const utils::Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  sqldb::Conn& c = conn.value();
  // Statements under the lock are not cut short: a cancelled script or an
  // unreleased lock would be worse than finishing the step.
  c.SetContext(utils::Context::Background());
  return Catch([&]() -> utils::Error {
    if (auto err = Lock(c, ctx, false)) return err;
    LockGuard unlock([&] { Unlock(c); });
    auto cur = ReadVersion(c);
    if (!cur.ok()) return cur.error().Is(ErrNilVersion) ? ErrNoChange : cur.error();
    if (cur.value().dirty) return Dirty(cur.value().version);
    uint64_t v = cur.value().version;
    // Looked up before anything is written, so a missing down script leaves the row untouched.
    const Script* s = source_.Find(v, Direction::kDown);
    if (!s) return utils::Error::New(fmt::format("no down migration for version {}", v));
    // The version below, or none when v is the first.
    int64_t prev = -1;
    // The last smaller version wins, which relies on ascending order: from 6 in 1, 3, 6 it gives
    // 3, and from 1 it stays -1, which empties the table.
    for (uint64_t x : source_.Versions()) {
      if (x < v) prev = static_cast<int64_t>(x);
    }
    WriteVersion(c, static_cast<int64_t>(v), true);
    try {
      c.ExecScript(s->sql);
    } catch (const utils::Exception& e) {
      return utils::Error::WithCause(fmt::format("migration failed in {}: {}", s->name, e.error().message()),
                                     e.error());
    }
    WriteVersion(c, prev, false);
    Log(fmt::format("{}/d {}", v, s->title));
    return {};
  });
}

utils::Error Migrator::Force(const utils::Context& ctx, int64_t version) {
  auto conn = db_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  sqldb::Conn& c = conn.value();
  // Statements under the lock are not cut short: a cancelled script or an
  // unreleased lock would be worse than finishing the step.
  c.SetContext(utils::Context::Background());
  return Catch([&]() -> utils::Error {
    if (auto err = Lock(c, ctx, false)) return err;
    LockGuard unlock([&] { Unlock(c); });
    // Replaces the row whether or not it is dirty, and does not check that the source knows the
    // version. The lock keeps this from landing in the middle of another runner's step.
    WriteVersion(c, version < 0 ? -1 : version, false);
    return {};
  });
}

utils::Result<std::unique_ptr<Migrator>> New(std::shared_ptr<sqldb::DB> db, Source source, Options opts,
                                             const utils::Context& ctx) {
  // db is copied because it is used again just below. The constructor is private, so
  // std::make_unique could not call it.
  std::unique_ptr<Migrator> m(new Migrator(db, std::move(source), std::move(opts)));
  auto conn = db->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  sqldb::Conn& c = conn.value();
  auto err = Catch([&]() -> utils::Error {
    auto rows = c.Exec("SELECT current_database(), current_schema()");
    // current_schema() is null when no schema on the search path exists, and CREATE TABLE would
    // then have nowhere to go.
    if (rows[0][1].is_null()) return utils::Error::New("no current schema (check search_path)");
    m->lock_key_ = LockKey(rows[0][0].c_str(), rows[0][1].c_str(), kTable);
    // Needs lock_key_ set first. Concurrent CREATE TABLE IF NOT EXISTS statements can still
    // collide in PostgreSQL, so the creation is serialised too.
    if (auto err = m->Lock(c, ctx, true)) return err;
    LockGuard unlock([&] { m->Unlock(c); });
    c.Exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
    return {};
  });
  if (err) return err;
  return m;
}

utils::Result<std::unique_ptr<Migrator>> New(std::shared_ptr<sqldb::DB> db, Options opts, const utils::Context& ctx) {
  auto src = Source::Embedded();
  if (!src.ok()) return src.error();
  return New(std::move(db), std::move(src).value(), std::move(opts), ctx);
}

}  // namespace vesk::migration
