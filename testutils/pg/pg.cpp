/*
 * Creates a randomly named database for a test and drops it afterwards. A TestDatabase holds two
 * connection strings: the admin one creates and drops the database, the other leads into it, for
 * installing pgcrypto and for the test. A name_ that is not empty marks that there is something to
 * drop. PgTest ties one such object to each test through SetUp and TearDown.
 */
#include "testutils/pg/pg.h"

#include <pqxx/connection>
#include <pqxx/errorhandler>
#include <pqxx/nontransaction>

#include <cstdlib>
#include <random>

namespace vesk::testutils {
namespace {

// PostgreSQL refuses CREATE DATABASE and DROP DATABASE inside a transaction block, hence the
// nontransaction. Failures reach the caller as exceptions.
void RunAdmin(const std::string& dsn, const std::string& sql) {
  pqxx::connection c(dsn);
  pqxx::quiet_errorhandler quiet(c);
  pqxx::nontransaction n(c);
  n.exec(sql);
}

std::string RandomName() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t{rd()} << 32) ^ rd());
  static const char kHex[] = "0123456789abcdef";
  std::string s = "vesk_t_";
  // 16 hex digits give 2^64 names, so tests running at once on one server do not clash in
  // practice.
  for (int i = 0; i < 16; ++i) s += kHex[gen() % 16];
  return s;
}

}  // namespace

const utils::Error ErrNoTestServer =
    utils::Error::New("VESK_TEST_ADMIN_DSN is not set (run the tests under scripts/with-postgres)");

bool InCI() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; "1" or "TRUE" gives false.
  return ci && std::string(ci) == "true";
}

utils::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(Options opts) {
  std::string admin = opts.admin_dsn;
  if (admin.empty()) {
    const char* env = std::getenv("VESK_TEST_ADMIN_DSN");
    // A variable that is set but empty counts as not set.
    if (!env || !*env) return ErrNoTestServer;
    admin = env;
  }
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->admin_dsn_ = admin;
  db->name_ = RandomName();
  // Later keywords win in a libpq connection string.
  db->dsn_ = db->admin_dsn_ + " dbname=" + db->name_;
  try {
    // The name is ours (letters, digits, "_"), never outside input.
    RunAdmin(db->admin_dsn_, "CREATE DATABASE " + db->name_ + " TEMPLATE template0");
  } catch (const std::exception& e) {
    // Nothing was created, so the destructor must find no name to drop.
    db->name_.clear();
    return utils::Error::New(std::string("creating the test database: ") + e.what());
  }
  if (opts.pgcrypto) {
    try {
      RunAdmin(db->dsn_, "CREATE EXTENSION IF NOT EXISTS pgcrypto");
    } catch (const std::exception& e) {
      // Here name_ stays set: the database exists, and destroying db on this return drops it.
      return utils::Error::New(std::string("installing pgcrypto: ") + e.what());
    }
  }
  return db;
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  // An exception that left a destructor would end the whole test program.
  try {
    RunAdmin(admin_dsn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
    // The whole cluster is thrown away after the run anyway.
  }
}

void PgTest::SetUp() {
  auto db = TestDatabase::Create(DatabaseOptions());
  if (!db.ok()) {
    // Both macros return from SetUp, and GoogleTest then does not run the test's body, so Dsn()
    // and Database() are not reached with db_ null.
    if (db.error().Is(ErrNoTestServer) && !InCI()) GTEST_SKIP() << db.error().message();
    FAIL() << db.error().message();
  }
  db_ = std::move(db).value();
}

void PgTest::TearDown() { db_.reset(); }

}  // namespace vesk::testutils
