#pragma once
// A migrated database per test, with the statement log and the storages'
// log captured in one buffer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/logger/logger.h"
#include "migration/migration.h"
#include "storage/sql/db/logger_sink.h"
#include "storage/sql/model/dbmap.h"
#include "testutils/pg/pg.h"
#include "testutils/pg/statements.h"

namespace vesk::sqlstorage::testing {

class SQLStorageTest : public testutils::PgTest {
 protected:
  // The handle's log flags (statement text 2, bound values 4).
  virtual uint32_t LogFlags() const { return 0; }

  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    buf_ = std::make_shared<logger::BufferWriter>();
    log_ = logger::BaseLogger(buf_);
    Open(LogFlags());
  }

  void Open(uint32_t flags) {
    auto sink = std::make_shared<sqldb::LoggerSink>(log_.With().Str("component", "sql").Logger());
    auto dbm = sqlmodel::NewDbMap("postgres", Dsn(), 8, flags, sink);
    ASSERT_TRUE(dbm.ok()) << dbm.error().message();
    dbm_ = dbm.value();
    if (!migrated_) {
      auto mig = migration::New(dbm_->db_ptr());
      ASSERT_TRUE(mig.ok()) << mig.error().message();
      ASSERT_FALSE(mig.value()->Up(utils::Context::Background()));
      migrated_ = true;
    }
  }

  std::string Raw(const std::string& sql, const sqldb::Params& params = {}) {
    auto rows = dbm_->db().ExecParams(utils::Context::Background(), sql, params);
    if (rows.empty() || rows[0][0].is_null()) return "NULL";
    return rows[0][0].c_str();
  }

  // The captured lines as JSON objects.
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : buf_->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<nlohmann::json> LinesWithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& j : Lines()) {
      if (j.value("message", "") == msg) out.push_back(j);
    }
    return out;
  }

  std::shared_ptr<logger::BufferWriter> buf_;
  logger::BaseLogger log_;
  std::shared_ptr<sqlmodel::DbMap> dbm_;
  bool migrated_ = false;
};

// The same on a cluster of the suite's own that counts statements
// (pg_stat_statements), for tests that guard what an operation costs.
class CountedSQLStorageTest : public SQLStorageTest {
 protected:
  static void SetUpTestSuite() {
    auto sc = testutils::StatementCounter::Create();
    if (sc.ok()) {
      counter_ = std::move(sc).value().release();
    } else {
      setup_error_ = sc.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete counter_;
    counter_ = nullptr;
  }
  void SetUp() override {
    if (!counter_) {
      if (testutils::InCI()) FAIL() << setup_error_;
      GTEST_SKIP() << setup_error_;
    }
    SQLStorageTest::SetUp();
  }
  testutils::TestDatabase::Options DatabaseOptions() const override {
    return {.admin_dsn = counter_ ? counter_->admin_dsn() : std::string()};
  }

  // What run costs: round trips of the handle's pool, and the calls of
  // each statement as the server counted them (those that ended well).
  struct Cost {
    int64_t round_trips = 0;
    std::map<std::string, int64_t> calls;
    int64_t Calls(const std::string& q) const {
      auto it = calls.find(q);
      return it == calls.end() ? 0 : it->second;
    }
    int64_t Statements() const {
      int64_t n = 0;
      for (const auto& [q, c] : calls) n += c;
      return n;
    }
  };
  template <class F>
  Cost Measure(F&& run) {
    Cost c;
    if (auto err = counter_->Reset()) ADD_FAILURE() << err.message();
    const int64_t before = dbm_->db().Stats().round_trips;
    run();
    c.round_trips = dbm_->db().Stats().round_trips - before;
    auto calls = counter_->Calls(Database().name());
    if (!calls.ok()) {
      ADD_FAILURE() << calls.error().message();
    } else {
      c.calls = std::move(calls).value();
    }
    return c;
  }

  static inline testutils::StatementCounter* counter_ = nullptr;
  static inline std::string setup_error_;
};

}  // namespace vesk::sqlstorage::testing
