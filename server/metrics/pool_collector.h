#pragma once
// The statistics of a database pool as metrics, read at every scrape.
#include <functional>
#include <memory>
#include <string>

#include "metrics/desc.h"
#include "storage/sql/db/pool_stats.h"

namespace vesk::sqldb {
class DB;
}

namespace vesk::server::metrics {

// Families "vesk_sql_max_open_connections", "vesk_sql_open_connections",
// "vesk_sql_in_use_connections", "vesk_sql_idle_connections" (gauges),
// "vesk_sql_wait_count_total", "vesk_sql_wait_duration_seconds_total",
// "vesk_sql_max_idle_closed_total", "vesk_sql_max_lifetime_closed_total" and
// "vesk_sql_max_idle_time_closed_total" (counters), each with the constant
// label "db_name". The pool closes no connection for being idle or old, so
// the last three stay at 0.
std::shared_ptr<vesk::metrics::Collector> NewDBStatsCollector(std::string db_name,
                                                               std::function<sqldb::PoolStats()> stats);
std::shared_ptr<vesk::metrics::Collector> NewDBStatsCollector(std::string db_name, std::shared_ptr<sqldb::DB> db);

}  // namespace vesk::server::metrics
