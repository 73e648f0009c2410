#pragma once
// A fresh PostgreSQL database for each test, on the private server that
// scripts/with-postgres starts (it exports VESK_TEST_ADMIN_DSN).
//
// In a test fixture:
//
//   class MyTest : public vesk::testutils::PgTest {};
//   TEST_F(MyTest, Works) {
//     auto db = vesk::sqldb::NewDB("postgres", Dsn(), 4, 0, nullptr);
//     ...
//   }
//
// PgTest::SetUp creates a database with a random name (pgcrypto installed)
// and TearDown drops it. Without VESK_TEST_ADMIN_DSN the test is skipped,
// or FAILS when CI=true. Run the tests through scripts/with-postgres (or
// `make test`). TestDatabase gives the same without the fixture.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "utils/error.h"

namespace vesk::testutils {

// "VESK_TEST_ADMIN_DSN is not set (run the tests under scripts/with-postgres)"
extern const utils::Error ErrNoTestServer;

// True when the environment says CI=true (a missing server is then a failure).
bool InCI();

class TestDatabase {
 public:
  struct Options {
    bool pgcrypto = true;  // install the extension in the new database
    // The server's maintenance database; empty: VESK_TEST_ADMIN_DSN.
    std::string admin_dsn{};
  };
  // Creates the database (from template0, so it is truly empty). Fails with
  // ErrNoTestServer when no server is configured.
  static utils::Result<std::unique_ptr<TestDatabase>> Create(Options opts);
  static utils::Result<std::unique_ptr<TestDatabase>> Create() { return Create(Options{}); }
  // Drops the database, closing any session still connected to it.
  ~TestDatabase();

  const std::string& name() const { return name_; }
  // Connection string of the new database (keyword form).
  const std::string& dsn() const { return dsn_; }
  const std::string& admin_dsn() const { return admin_dsn_; }

 private:
  TestDatabase() = default;
  std::string name_, dsn_, admin_dsn_;
};

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& Dsn() const { return db_->dsn(); }
  TestDatabase& Database() { return *db_; }
  // Options for the database of each test; override to change them.
  virtual TestDatabase::Options DatabaseOptions() const { return {}; }

 private:
  std::unique_ptr<TestDatabase> db_;
};

}  // namespace vesk::testutils
