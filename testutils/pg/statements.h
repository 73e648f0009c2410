#pragma once
// What a database's sessions sent, as a cluster made with
// PrivateCluster::Options::statements counts it: top-level statements
// (BEGIN, COMMIT and ROLLBACK included) from pg_stat_statements, which
// counts each at its end, and the transactions of pg_stat_database, which
// sessions report once idle (within 10 s). Read through the maintenance
// database, so that reading counts nothing in the database read.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace vesk::testutils {

struct StatementCounts {
  int64_t statements = 0;  // all top-level ones
  int64_t begins = 0, commits = 0, rollbacks = 0;  // of them
  // pg_stat_database's, as reported so far.
  int64_t xact_commit = 0, xact_rollback = 0;
};

// Starts every statement count of the cluster at 0.
utils::Error ResetStatements(const std::string& admin_dsn);
utils::Result<StatementCounts> CountStatements(const std::string& admin_dsn, const std::string& database);
// The n most called statements since the reset: (calls, text with its
// blanks folded).
utils::Result<std::vector<std::pair<int64_t, std::string>>> TopStatements(const std::string& admin_dsn,
                                                                            const std::string& database, int n);

}  // namespace vesk::testutils
