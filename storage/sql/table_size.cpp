/*
 * Reports a PostgreSQL table's row count and disk size, choosing between a cheap statistics
 * estimate and an exact COUNT(*). A flag remembers the choice between calls, and two thresholds
 * switch it. The public overloads wrap their transaction or helper in a runner of one common
 * shape, and the shared templates do the work.
 */
#include "storage/sql/table_size.h"

#include "storage/sql/model/dbmap.h"
#include "storage/sql/model/table.h"

namespace vesk::sqlstorage {

// Starting with the estimate means a large table is not scanned in full on the first call.
TableSize::TableSize(std::string table, TableSizeThresholds th)
    : table_(std::move(table)), th_(th), fast_(std::make_shared<std::atomic<bool>>(true)) {}

namespace {
// The first column of the only row as a number; raises on a failure or no row.
uint64_t FirstNumber(const sqldb::Rows& rows) {
  // A table name absent from the statistics view gives no row, which becomes an error rather than
  // a count of 0.
  if (rows.empty()) throw utils::Exception(sqlmodel::ErrNoRows);
  return rows[0][0].as<uint64_t>();
}

template <class F>
utils::Error Catch(F&& f) {
  try {
    f();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
  return {};
}
}  // namespace

// With exact_below 100 and estimate_above 1000, an estimate of 40 switches to exact counting, 500
// then stays exact, and 1500 switches back for the next call. *count is written only on success.
template <class Run>
utils::Error TableSize::DoCount(Run&& run, uint64_t* count) {
  uint64_t n = 0;
  if (fast()) {
    if (auto err = Catch([&] {
          n = FirstNumber(run("SELECT n_live_tup FROM pg_stat_all_tables WHERE relname = $1", sqldb::Params{table_}));
        })) {
      return err;
    }
    // The flag is tested again below, so a low estimate is replaced by an exact count within this
    // same call. Relaxed order is enough because no other data is published through the flag.
    if (n < th_.exact_below) fast_->store(false, std::memory_order_relaxed);
  }
  if (!fast()) {
    // The name is the storage's own constant, not outside input.
    if (auto err = Catch([&] { n = FirstNumber(run("SELECT COUNT(*) FROM " + sqlmodel::QuoteIdent(table_), {})); })) {
      return err;
    }
    if (n > th_.estimate_above) fast_->store(true, std::memory_order_relaxed);
  }
  *count = n;
  return {};
}

template <class Run>
utils::Error TableSize::DoSize(Run&& run, uint64_t* size) {
  // The total includes indexes and TOAST data, not just the table's rows.
  return Catch([&] { *size = FirstNumber(run("SELECT pg_total_relation_size($1)", sqldb::Params{table_})); });
}

namespace {
// The runners hold a reference, so they must not outlive the helper they wrap; here each is used
// up within one call.
auto RawRunner(RawSQLTxHelper& tx) {
  return [&tx](const std::string& sql, const sqldb::Params& p) { return tx.Exec(sql, p); };
}
auto ReadRunner(ReadHelper& rd) {
  return [&rd](const std::string& sql, const sqldb::Params& p) { return rd.Query(sql, p); };
}
auto EngineRunner(sqldb::Transaction& tx) {
  return [&tx](const std::string& sql, const sqldb::Params& p) { return tx.ExecRaw(sqldb::RawSQLBuilder{sql, p}); };
}
}  // namespace

utils::Error TableSize::Count(RawSQLTxHelper& tx, uint64_t* count) { return DoCount(RawRunner(tx), count); }
utils::Error TableSize::Size(RawSQLTxHelper& tx, uint64_t* size) { return DoSize(RawRunner(tx), size); }
// If the size query fails, *count has already been written.
utils::Error TableSize::CountSize(RawSQLTxHelper& tx, uint64_t* count, uint64_t* size) {
  if (auto err = Count(tx, count)) return err;
  return Size(tx, size);
}

utils::Error TableSize::Count(ReadHelper& rd, uint64_t* count) { return DoCount(ReadRunner(rd), count); }
utils::Error TableSize::CountSize(ReadHelper& rd, uint64_t* count, uint64_t* size) {
  if (auto err = Count(rd, count)) return err;
  return DoSize(ReadRunner(rd), size);
}

// Runs in the caller's transaction without ending it, so an exact count sees the caller's own
// uncommitted rows.
utils::Error TableSize::CountEngine(sqldb::Transaction& tx, uint64_t* count) {
  return DoCount(EngineRunner(tx), count);
}
utils::Error TableSize::SizeEngine(sqldb::Transaction& tx, uint64_t* size) { return DoSize(EngineRunner(tx), size); }
utils::Error TableSize::CountSizeEngine(sqldb::Transaction& tx, uint64_t* count, uint64_t* size) {
  if (auto err = CountEngine(tx, count)) return err;
  return SizeEngine(tx, size);
}

}  // namespace vesk::sqlstorage
