#pragma once
// A migrated database per test, with the statement log and the storages'
// log captured in one buffer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "client/logger/logger.h"
#include "migration/migration.h"
#include "storage/sql/db/logger_sink.h"
#include "storage/sql/model/dbmap.h"
#include "testutils/pg/pg.h"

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

}  // namespace vesk::sqlstorage::testing
