#pragma once
// Internal: the connection pool behind a database handle. Callers use
// DB, Conn and Transaction (db.h); nothing here is part of the interface.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/sql/db/connect.h"
#include "storage/sql/db/pool_stats.h"
#include "utils/context.h"
#include "utils/error.h"

#include <atomic>

#include <pqxx/connection>
#include <pqxx/errorhandler>

namespace vesk::sqldb::detail {

// Statements prepared on one session for their text, so that the server
// parses and plans each once per session (the session keeps generic
// plans). Keyed by the exact text and the types of its byte parameters: a
// statement built differently is another statement. Bounded: past the
// bound, the least recently used ones are closed on the server.
struct StatementCache {
  static constexpr size_t kBound = 256;
  // Closed together once the bound is passed, so that closing is rare.
  static constexpr size_t kEvictBatch = 32;

  struct Entry {
    std::string name;
    uint64_t used = 0;  // the tick of its last use
    bool ready = false;  // prepared on the server (not only being prepared)
  };
  std::unordered_map<std::string, Entry> by_key;
  std::vector<std::string> to_close;  // names evicted, not yet closed
  uint64_t tick = 0;
  uint64_t next_name = 0;

  // Forgets every statement (the session's were dropped on the server).
  void Clear() {
    by_key.clear();
    to_close.clear();
  }
  // Moves the least recently used ready ones to to_close when over the bound.
  void Evict();
};

struct PooledConn {
  std::unique_ptr<Session> c;
  // Statements prepared on this session, by name (their text for the log).
  std::unordered_map<std::string, std::shared_ptr<const std::string>> prepared;
  StatementCache cache;
  bool broken = false;                       // drop instead of reuse
  bool ending = false;                       // the server said it ends the session
  ~PooledConn();
  pg_conn* raw() const { return c ? c->raw() : nullptr; }
};

class Pool {
 public:
  // info: the DSN as ParseDSN read it; report, when set, hears of
  // connection attempts that keep waiting.
  Pool(std::string dsn, ConnInfo info, int max_open, WaitReport report = nullptr)
      : dsn_(std::move(dsn)), info_(std::move(info)), max_open_(max_open), report_(std::move(report)) {}
  ~Pool();

  // An idle connection, a new one while under the bound, else waits until
  // one is released or ctx is done. Connects lazily.
  utils::Result<PooledConn*> Acquire(const utils::Context& ctx);
  void Release(PooledConn* c);
  PoolStats Stats() const;
  // Closes the idle connections; later acquisitions fail with ErrDBClosed.
  // Connections in use are closed when released.
  void Close();

  void SetPrepared(const std::string& name, const std::string& sql);
  // The registered text of a prepared statement, or nullptr.
  std::shared_ptr<const std::string> PreparedSQL(const std::string& name) const;

  const std::string& dsn() const { return dsn_; }
  void CountRoundTrip() { round_trips_.fetch_add(1, std::memory_order_relaxed); }

 private:
  utils::Result<std::unique_ptr<PooledConn>> Connect(const utils::Context& ctx);

  const std::string dsn_;
  const ConnInfo info_;
  const int max_open_;
  const WaitReport report_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Every open session is owned by all_; idle_ lists the free ones, so
  // leasing and returning a session allocate nothing.
  std::vector<std::unique_ptr<PooledConn>> all_;
  std::vector<PooledConn*> idle_;
  int in_use_ = 0;
  int waiters_ = 0;
  int open_ = 0;  // idle + in use + being connected
  bool closed_ = false;
  int64_t wait_count_ = 0;
  std::chrono::nanoseconds wait_duration_{0};
  std::map<std::string, std::shared_ptr<const std::string>> prepared_;
  std::atomic<int64_t> round_trips_{0};
};

}  // namespace vesk::sqldb::detail
