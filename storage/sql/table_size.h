#pragma once
// Row count and size on disk of one table. The count comes from the
// database's statistics while the table is large (no scan of a big table)
// and is counted exactly otherwise, with a band between the two thresholds
// in which the method in use stays, so a table near the limit does not
// switch on every call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/sql/db/db.h"
#include "storage/sql/tx.h"
#include "utils/error.h"

namespace vesk::sqlstorage {

struct TableSizeThresholds {
  uint64_t exact_below = 1000000;     // an estimate below this: count instead
  uint64_t estimate_above = 1200000;  // a count above this: estimate next time
};

class TableSize {
 public:
  // Starts with the estimate. Copies share the switch.
  explicit TableSize(std::string table, TableSizeThresholds th = {});

  // Traced statements of a plain transaction.
  utils::Error Count(RawSQLTxHelper& tx, uint64_t* count);
  utils::Error Size(RawSQLTxHelper& tx, uint64_t* size);
  utils::Error CountSize(RawSQLTxHelper& tx, uint64_t* count, uint64_t* size);
  // The same without a transaction: figures of statistics need none.
  utils::Error Count(ReadHelper& rd, uint64_t* count);
  utils::Error CountSize(ReadHelper& rd, uint64_t* count, uint64_t* size);
  // The same on the row mapper's transaction (logged by the handle).
  utils::Error CountEngine(sqldb::Transaction& tx, uint64_t* count);
  utils::Error SizeEngine(sqldb::Transaction& tx, uint64_t* size);
  utils::Error CountSizeEngine(sqldb::Transaction& tx, uint64_t* count, uint64_t* size);

  const std::string& table() const { return table_; }
  // True while the count is taken from the statistics.
  bool fast() const { return fast_->load(std::memory_order_relaxed); }

 private:
  // run(sql, params) gives the first column of the only row; raises.
  template <class Run>
  utils::Error DoCount(Run&& run, uint64_t* count);
  template <class Run>
  utils::Error DoSize(Run&& run, uint64_t* size);

  std::string table_;
  TableSizeThresholds th_;
  std::shared_ptr<std::atomic<bool>> fast_;
};

}  // namespace vesk::sqlstorage
