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
  // Times the planner ran for them (a statement prepared on its session and
  // run on a cached plan is not planned again), and the milliseconds spent
  // planning and executing.
  int64_t plans = 0;
  double plan_ms = 0, exec_ms = 0;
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

struct StatementPlans {
  std::string query;  // blanks folded
  int64_t calls = 0, plans = 0;
  double plan_ms = 0, exec_ms = 0;
};
// The n statements planned most often since the reset.
utils::Result<std::vector<StatementPlans>> MostPlanned(const std::string& admin_dsn, const std::string& database,
                                                       int n);

struct GenericPlan {
  std::string query;  // blanks folded
  int64_t calls = 0;
  // The scans of its generic plan ("Index Scan using job_pkey on job"), or
  // why it has none to show (a utility statement, a refusal).
  std::vector<std::string> scans;
  std::string error;
};
// The n most called statements since the reset, each prepared on a session
// of the database and explained as the server plans it once for every
// parameter value (plan_cache_mode = force_generic_plan), parameters null.
utils::Result<std::vector<GenericPlan>> GenericPlans(const std::string& admin_dsn, const std::string& database, int n);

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
  // Times the planner ran, per statement text as Calls has it.
  utils::Result<std::map<std::string, int64_t>> Plans(const std::string& database) const;

 private:
  StatementCounter() = default;
  std::unique_ptr<PrivateCluster> cluster_;
};

}  // namespace vesk::testutils
