#pragma once
// What a database's sessions sent, as a cluster made with
// PrivateCluster::Options::statements counts it: top-level statements
// (BEGIN, COMMIT and ROLLBACK included) from pg_stat_statements, which
// counts each at its end, and the transactions of pg_stat_database, which
// sessions report once idle (within 10 s). Read through the maintenance
// database, so that reading counts nothing in the database read.
//
// For tests that guard how many statements an operation costs:
//   auto sc = StatementCounter::Create();   // ErrNoClusterPrograms: skip (fail in CI)
//   auto db = TestDatabase::Create({.admin_dsn = (*sc)->admin_dsn()});
//   (*sc)->Reset();  ...  auto calls = (*sc)->Calls((*db)->name());
//   calls["BEGIN"]
// Counts are per database, so the shared server's other tests do not show.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testutils/pg/cluster.h"
#include "utils/error.h"

namespace vesk::testutils {

struct StatementCounts {
  int64_t statements = 0;  // all top-level ones
  int64_t begins = 0, commits = 0, rollbacks = 0;  // of them
  // pg_stat_database's, as reported so far.
  int64_t xact_commit = 0, xact_rollback = 0;
  // The next transaction ID of the whole cluster: a transaction gets one
  // only when it writes, so the difference of two counts is the number of
  // write transactions (the durable commits) between them. Counted at once,
  // for every database of the cluster.
  int64_t next_xid = 0;
};

// Starts every statement count of the cluster at 0.
utils::Error ResetStatements(const std::string& admin_dsn);
utils::Result<StatementCounts> CountStatements(const std::string& admin_dsn, const std::string& database);
// The n most called statements since the reset: (calls, text with its
// blanks folded).
utils::Result<std::vector<std::pair<int64_t, std::string>>> TopStatements(const std::string& admin_dsn,
                                                                            const std::string& database, int n);

// A private cluster of its own that counts statements.
class StatementCounter {
 public:
  // Made, started with the statistics module loaded.
  static utils::Result<std::unique_ptr<StatementCounter>> Create();

  const std::string& admin_dsn() const { return cluster_->admin_dsn(); }
  PrivateCluster& cluster() { return *cluster_; }

  // Forgets every count so far.
  utils::Error Reset() const { return ResetStatements(admin_dsn()); }
  // Calls per statement text (as the server normalizes it: constants become
  // $n) in the database named, since the last Reset.
  utils::Result<std::map<std::string, int64_t>> Calls(const std::string& database) const;
  // The sum over every statement of that database.
  utils::Result<int64_t> Total(const std::string& database) const;

 private:
  StatementCounter() = default;
  std::unique_ptr<PrivateCluster> cluster_;
};

}  // namespace vesk::testutils
