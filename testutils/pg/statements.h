#pragma once
// A private cluster that counts the statements it runs (pg_stat_statements),
// for tests that guard how many statements and round trips an operation
// costs. Counts are per database, so the shared server's other tests do
// not show; BEGIN, COMMIT and ROLLBACK count as statements.
//
//   auto sc = StatementCounter::Create();   // ErrNoClusterPrograms: skip (fail in CI)
//   auto db = TestDatabase::Create({.admin_dsn = (*sc)->admin_dsn()});
//   (*sc)->Reset();  ...  auto calls = (*sc)->Calls((*db)->name());
//   calls["BEGIN"]
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "testutils/pg/cluster.h"
#include "utils/error.h"

namespace vesk::testutils {

class StatementCounter {
 public:
  // Made, started with the statistics module loaded.
  static utils::Result<std::unique_ptr<StatementCounter>> Create();

  const std::string& admin_dsn() const { return cluster_->admin_dsn(); }
  PrivateCluster& cluster() { return *cluster_; }

  // Forgets every count so far.
  utils::Error Reset() const;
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
