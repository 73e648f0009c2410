#include "storage/sql/db/pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <pqxx/connection>
#include <pqxx/errorhandler>

#include <algorithm>
#include <cstring>

#include "storage/sql/db/errors.h"
#include "storage/sql/db/wire.h"

namespace vesk::sqldb::detail {
namespace {

// The session this thread returned last. Handing it back to the same
// thread keeps each server process talking to one client thread, which
// saves wake-ups across CPUs on busy machines (compared only, never
// dereferenced unless it is still in the idle list).
struct LastSession {
  const Pool* pool = nullptr;
  const PooledConn* conn = nullptr;
};
thread_local LastSession tl_last;

// Server notices ("... already exists, skipping") are not for stderr; a
// FATAL one, which comes unasked, is the server ending the session.
void OnNotice(void* arg, const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<PooledConn*>(arg)->ending = true;
  }
}

// An idle session the server has ended (a restart, an administrator, an
// idle time-out) has the server's last words waiting to be read. Found
// here, without a round trip, it is replaced instead of failing its next
// statement.
bool Alive(PooledConn& pc) {
  if (pc.broken || pc.ending) return false;
  PGconn* c = pc.raw();
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) return false;
  pollfd fd{PQsocket(c), POLLIN, 0};
  if (::poll(&fd, 1, 0) == 0) return true;
  if (!PQconsumeInput(c)) return false;
  (void)PQisBusy(c);  // parses what was read: a notice reaches OnNotice
  return PQstatus(c) == CONNECTION_OK && !pc.ending;
}

}  // namespace

void StatementCache::Evict() {
  if (by_key.size() <= kBound) return;
  std::vector<std::pair<uint64_t, const std::string*>> ready;
  ready.reserve(by_key.size());
  for (const auto& [key, e] : by_key) {
    if (e.ready) ready.emplace_back(e.used, &key);
  }
  const size_t n = std::min(ready.size(), by_key.size() - kBound + kEvictBatch);
  std::partial_sort(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n), ready.end());
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(*ready[i].second);
  for (const auto& k : keys) {
    auto it = by_key.find(k);
    to_close.push_back(std::move(it->second.name));
    by_key.erase(it);
  }
}

PooledConn::~PooledConn() { c.reset(); }

Pool::~Pool() = default;

utils::Result<std::unique_ptr<PooledConn>> Pool::Connect(const utils::Context& ctx) {
  auto pc = std::make_unique<PooledConn>();
  auto session = detail::Connect(info_, ctx, report_);
  if (!session.ok()) return session.error();
  pc->c = std::move(*session);
  try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // A lost session must fail, not come back silently without its
    // session state (time zone, advisory locks).
    pc->c->inhibit_reactivation(true);
#pragma GCC diagnostic pop
  } catch (const std::exception& e) {
    pqxx::broken_connection redacted(Redact(e.what(), info_.password));
    return utils::Error::Wrap("could not connect to the database", FromException(redacted));
  }
  // In place of libpqxx's notice processing (which dropped them all).
  PQsetNoticeReceiver(pc->raw(), OnNotice, pc.get());
  // Every time column holds a UTC wall-clock time. The daemon's statements
  // touch few rows, but the planner's estimates of some are far too high:
  // compiling their expressions would cost more than running them.
  // Each prepared statement keeps its generic plan: the server's own
  // choice compares that plan's cost, made once, with the custom plans'
  // average, and a generic plan costed while the statistics were skewed
  // (a bus's first analysis, one process of many entries) is never tried
  // again, so that every later call is planned anew.
  Step setup[] = {{"SET TIME ZONE 'UTC'"}, {"SET jit = off"}, {"SET plan_cache_mode = force_generic_plan"}};
  auto out = Exchange(pc->raw(), utils::Context::Background(), {setup, 3});
  CountRoundTrip();
  if (out.err) {
    return utils::Error::Wrap("could not connect to the database",
                              ServerError(Redact(out.err.message(), info_.password), SQLState(out.err), ""));
  }
  return pc;
}

utils::Result<PooledConn*> Pool::Acquire(const utils::Context& ctx) {
  std::unique_lock l(mu_);
  bool waiting = false;
  uint64_t cb = 0;
  std::chrono::steady_clock::time_point start;
  auto stop_waiting = [&] {
    if (!waiting) return;
    waiting = false;
    --waiters_;
    wait_duration_ += std::chrono::steady_clock::now() - start;
    l.unlock();
    ctx.RemoveOnDone(cb);
    l.lock();
  };
  for (;;) {
    if (closed_) {
      stop_waiting();
      return ErrDBClosed;
    }
    if (!idle_.empty()) {
      auto it = idle_.end() - 1;
      if (tl_last.pool == this && *it != tl_last.conn) {
        auto mine = std::find(idle_.begin(), idle_.end(), tl_last.conn);
        if (mine != idle_.end()) it = mine;
      }
      PooledConn* pc = *it;
      idle_.erase(it);
      ++in_use_;
      l.unlock();
      if (Alive(*pc)) {
        l.lock();
        stop_waiting();
        return pc;
      }
      std::unique_ptr<PooledConn> doomed;
      l.lock();
      auto own = std::find_if(all_.begin(), all_.end(), [pc](const auto& p) { return p.get() == pc; });
      if (own != all_.end()) {
        doomed = std::move(*own);
        all_.erase(own);
      }
      --in_use_;
      --open_;
      l.unlock();
      doomed.reset();
      l.lock();
      continue;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      stop_waiting();
      l.unlock();
      auto r = Connect(ctx);
      l.lock();
      if (!r.ok()) {
        --open_;
        if (waiters_) cv_.notify_one();
        return r.error();
      }
      PooledConn* pc = r.value().get();
      all_.push_back(std::move(r).value());
      ++in_use_;
      return pc;
    }
    if (ctx.Done()) {
      stop_waiting();
      return utils::Error::Wrap("waiting for a database connection", ctx.Err());
    }
    if (!waiting) {
      waiting = true;
      ++waiters_;
      ++wait_count_;
      start = std::chrono::steady_clock::now();
      // The callback takes mu_ (and may run at once), so register unlocked.
      l.unlock();
      cb = ctx.OnDone([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      l.lock();
      continue;
    }
    cv_.wait(l);
  }
}

void Pool::Release(PooledConn* c) {
  std::unique_ptr<PooledConn> doomed;
  {
    std::lock_guard l(mu_);
    --in_use_;
    if (closed_ || c->broken || !c->c || !c->c->is_open()) {
      auto it = std::find_if(all_.begin(), all_.end(), [c](const auto& p) { return p.get() == c; });
      if (it != all_.end()) {
        doomed = std::move(*it);
        all_.erase(it);
      }
      --open_;
    } else {
      idle_.push_back(c);
      tl_last = {this, c};
    }
    if (waiters_) cv_.notify_one();
  }
  // doomed closes its session here, outside the lock.
}

PoolStats Pool::Stats() const {
  std::lock_guard l(mu_);
  PoolStats s;
  s.max_open = max_open_ > 0 ? max_open_ : 0;
  s.open = open_;
  s.in_use = in_use_;
  s.idle = static_cast<int>(idle_.size());
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  s.round_trips = round_trips_.load(std::memory_order_relaxed);
  return s;
}

void Pool::Close() {
  std::vector<std::unique_ptr<PooledConn>> doomed;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    for (PooledConn* c : idle_) {
      auto it = std::find_if(all_.begin(), all_.end(), [c](const auto& p) { return p.get() == c; });
      if (it != all_.end()) {
        doomed.push_back(std::move(*it));
        all_.erase(it);
      }
    }
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
  }
}

void Pool::SetPrepared(const std::string& name, const std::string& sql) {
  std::lock_guard l(mu_);
  prepared_[name] = std::make_shared<const std::string>(sql);
}

std::shared_ptr<const std::string> Pool::PreparedSQL(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = prepared_.find(name);
  return it == prepared_.end() ? nullptr : it->second;
}

}  // namespace vesk::sqldb::detail
