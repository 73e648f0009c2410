/*
 * Presents the statistics of a database pool as metrics in the "vesk_sql_" families. The
 * constructor builds the descriptions once, Describe hands them to the registry, and Collect asks
 * the pool at each scrape and pairs the numbers with those descriptions. Both factory functions
 * end in the same collector; the one that takes a DB merely wraps its Stats call.
 */
#include "server/metrics/pool_collector.h"

#include <array>

#include "storage/sql/db/db.h"

namespace vesk::server::metrics {

namespace vm = vesk::metrics;

namespace {

class DBStatsCollector final : public vm::Collector {
 public:
  DBStatsCollector(const std::string& db_name, std::function<sqldb::PoolStats()> stats) : stats_(std::move(stats)) {
    // A constant label is part of each description, which lets collectors for several pools sit in
    // one registry as long as their db_name differs.
    vm::Labels l{{"db_name", db_name}};
    auto d = [&](const char* name, const char* help) {
      return vm::NewDesc(std::string("vesk_sql_") + name, help, {}, l);
    };
    max_open_ = d("max_open_connections", "Maximum number of open connections to the database.");
    open_ = d("open_connections", "The number of established connections both in use and idle.");
    in_use_ = d("in_use_connections", "The number of connections currently in use.");
    idle_ = d("idle_connections", "The number of idle connections.");
    wait_count_ = d("wait_count_total", "The total number of connections waited for.");
    wait_duration_ = d("wait_duration_seconds_total", "The total time blocked waiting for a new connection.");
    max_idle_closed_ =
        d("max_idle_closed_total", "The total number of connections closed due to the maximum of idle connections.");
    max_lifetime_closed_ =
        d("max_lifetime_closed_total", "The total number of connections closed due to their maximum lifetime.");
    max_idle_time_closed_ =
        d("max_idle_time_closed_total", "The total number of connections closed due to their maximum idle time.");
  }

  void Describe(std::vector<vm::DescPtr>& out) override {
    for (const auto* d : All()) out.push_back(*d);
  }

  void Collect(std::vector<vm::Metric>& out) override {
    // Asked once per scrape, so the values put out below belong to one reading of the pool. An
    // empty function reads as zeros.
    sqldb::PoolStats s = stats_ ? stats_() : sqldb::PoolStats{};
    auto put = [&](const vm::DescPtr& d, vm::MetricType t, double v) {
      out.push_back(vm::MustNewConstMetric(d, t, v));
    };
    put(max_open_, vm::MetricType::kGauge, s.max_open);
    put(open_, vm::MetricType::kGauge, s.open);
    put(in_use_, vm::MetricType::kGauge, s.in_use);
    put(idle_, vm::MetricType::kGauge, s.idle);
    put(wait_count_, vm::MetricType::kCounter, static_cast<double>(s.wait_count));
    // The name promises seconds, so the duration is converted with its fraction: 1500 ms becomes
    // 1.5.
    put(wait_duration_, vm::MetricType::kCounter, std::chrono::duration<double>(s.wait_duration).count());
    put(max_idle_closed_, vm::MetricType::kCounter, 0);
    put(max_lifetime_closed_, vm::MetricType::kCounter, 0);
    put(max_idle_time_closed_, vm::MetricType::kCounter, 0);
  }

 private:
  // A new metric needs a member, a description, an entry here and a line in Collect. The size has
  // to follow: with fewer entries than 9 the rest would be null pointers, which Describe
  // dereferences.
  std::array<const vm::DescPtr*, 9> All() const {
    return {&max_open_,
            &open_,
            &in_use_,
            &idle_,
            &wait_count_,
            &wait_duration_,
            &max_idle_closed_,
            &max_lifetime_closed_,
            &max_idle_time_closed_};
  }

  std::function<sqldb::PoolStats()> stats_;
  vm::DescPtr max_open_, open_, in_use_, idle_, wait_count_, wait_duration_, max_idle_closed_, max_lifetime_closed_,
      max_idle_time_closed_;
};

}  // namespace

std::shared_ptr<vm::Collector> NewDBStatsCollector(std::string db_name, std::function<sqldb::PoolStats()> stats) {
  return std::make_shared<DBStatsCollector>(db_name, std::move(stats));
}

// The function owns a share of the pool, so the pool lives at least as long as the collector. A
// null pool is allowed and reads as zeros. The lambda converts to std::function but not to a DB
// pointer, so the call goes to the overload above and not back to this one.
std::shared_ptr<vm::Collector> NewDBStatsCollector(std::string db_name, std::shared_ptr<sqldb::DB> db) {
  return NewDBStatsCollector(std::move(db_name),
                             [db = std::move(db)]() { return db ? db->Stats() : sqldb::PoolStats{}; });
}

}  // namespace vesk::server::metrics
