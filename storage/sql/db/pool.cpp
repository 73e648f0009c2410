#include "storage/sql/db/pool.h"

#include <pqxx/connection>
#include <pqxx/errorhandler>
#include <pqxx/nontransaction>

#include "storage/sql/db/errors.h"

namespace vesk::sqldb::detail {
namespace {

// Server notices ("... already exists, skipping") are not for stderr.
struct QuietNotices : pqxx::quiet_errorhandler {
  using pqxx::quiet_errorhandler::quiet_errorhandler;
};

}  // namespace

PooledConn::~PooledConn() {
  notices.reset();  // unregisters from the connection, so it goes first
  c.reset();
}

Pool::~Pool() = default;

utils::Result<std::unique_ptr<PooledConn>> Pool::Connect() {
  auto pc = std::make_unique<PooledConn>();
  try {
    pc->c = std::make_unique<pqxx::connection>(dsn_);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // A lost session must fail, not come back silently without its
    // session state (time zone, advisory locks).
    pc->c->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    pc->notices = std::make_unique<QuietNotices>(*pc->c);
    pqxx::nontransaction n(*pc->c);
    // Every time column holds a UTC wall-clock time.
    n.exec("SET TIME ZONE 'UTC'");
  } catch (const std::exception& e) {
    return utils::Error::Wrap("could not connect to the database", FromException(e));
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
      auto pc = std::move(idle_.back());
      idle_.pop_back();
      PooledConn* raw = pc.get();
      in_use_.emplace(raw, std::move(pc));
      stop_waiting();
      return raw;
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      stop_waiting();
      l.unlock();
      auto r = Connect();
      l.lock();
      if (!r.ok()) {
        --open_;
        cv_.notify_one();
        return r.error();
      }
      PooledConn* raw = r.value().get();
      in_use_.emplace(raw, std::move(r).value());
      return raw;
    }
    if (ctx.Done()) {
      stop_waiting();
      return utils::Error::Wrap("waiting for a database connection", ctx.Err());
    }
    if (!waiting) {
      waiting = true;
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
    auto it = in_use_.find(c);
    if (it == in_use_.end()) return;
    auto pc = std::move(it->second);
    in_use_.erase(it);
    if (closed_ || pc->broken || !pc->c || !pc->c->is_open()) {
      --open_;
      doomed = std::move(pc);
    } else {
      idle_.push_back(std::move(pc));
    }
    cv_.notify_one();
  }
  // doomed closes its session here, outside the lock.
}

PoolStats Pool::Stats() const {
  std::lock_guard l(mu_);
  PoolStats s;
  s.max_open = max_open_ > 0 ? max_open_ : 0;
  s.open = open_;
  s.in_use = static_cast<int>(in_use_.size());
  s.idle = static_cast<int>(idle_.size());
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  return s;
}

void Pool::Close() {
  std::vector<std::unique_ptr<PooledConn>> doomed;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    doomed.swap(idle_);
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
