/*
 * Runs SetupDB against a real PostgreSQL database and looks at what is left. One test migrates the
 * schema first and expects every drop to succeed; the other starts without tables and expects the
 * failed drops to be logged but not returned. The fixture migrates and lists the tables over
 * connections of its own, and out_ catches the log lines in which SetupDB reports failed drops.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fullenv_tests/fullenv.h"
#include "migration/migration.h"
#include "storage/sql/db/db.h"
#include "testutils/pg/pg.h"

namespace vesk::fullenv {
namespace {

class SetupDBTest : public testutils::PgTest {
 protected:
  std::vector<std::string> Tables() {
    auto db = sqldb::NewDB("postgres", Dsn(), 1, 0, nullptr);
    EXPECT_TRUE(db.ok());
    std::vector<std::string> names;
    auto rows = (*db)->Exec(utils::Context::Background(),
                            "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
    for (const auto& r : rows) names.push_back(r[0].c_str());
    (*db)->Close();
    return names;
  }
  void Migrate() {
    auto db = sqldb::NewDB("postgres", Dsn(), 1, 0, nullptr);
    ASSERT_TRUE(db.ok());
    auto m = migration::New(*db);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_FALSE((*m)->Up(utils::Context::Background()));
    (*db)->Close();
  }

  std::shared_ptr<logger::BufferWriter> out_ = std::make_shared<logger::BufferWriter>();
};

TEST_F(SetupDBTest, DropsEveryTableUnderTheLockAndRecordsTheDsn) {
  Migrate();
  // Without this check the empty list expected below would also hold for a schema that was never
  // created.
  ASSERT_GT(Tables().size(), 13u);
  FullEnv env;
  env.log = logger::Logger(logger::BaseLogger(out_));
  env.options.Dsn = Dsn();
  env.options.Veskd = *ParseRawSettings("nats:\n  port: 4222\n");
  ASSERT_FALSE(env.SetupDB());
  EXPECT_EQ(Tables(), std::vector<std::string>{});
  // Every drop found its table ("graph" is guarded: it was renamed).
  int failed = 0;
  // SetupDB logs a failed drop at info level, so an info line is counted as one failure.
  for (const auto& l : out_->Lines()) {
    if (nlohmann::json::parse(l).value("level", "") == "info") ++failed;
  }
  EXPECT_EQ(failed, 0) << out_->Contents();

  ASSERT_NE(env.dblock, nullptr);
  EXPECT_TRUE(env.dblock->Held());
  // A second lock on the same port must be refused while the first is held, which shows that the
  // lock outlives SetupDB.
  testutils::PortLock other(kDBLockPort);
  EXPECT_FALSE(*other.TryLock());
  EXPECT_FALSE(env.dblock->Unlock());

  EXPECT_EQ(env.dsn, Dsn());
  EXPECT_EQ(env.options.Vars["VESK_TEST_POSTGRES_DSN"], Dsn());
  auto set = mapSliceGet(env.options.Veskd, "database.dsn");
  ASSERT_TRUE(set.ok() && *set);
  EXPECT_EQ((*set)->scalar, Dsn());
  // The settings held only nats before, so the new database section comes last.
  EXPECT_EQ(env.options.Veskd.items.back().key.scalar, "database");
}

TEST_F(SetupDBTest, AnEmptyDatabaseLogsEachFailedDropAndSucceeds) {
  FullEnv env;
  env.log = logger::Logger(logger::BaseLogger(out_));
  env.options.Dsn = Dsn();
  env.options.NoDBLock = true;
  ASSERT_FALSE(env.SetupDB());
  // With NoDBLock set, the lock object is not even created.
  EXPECT_EQ(env.dblock, nullptr);
  // 13 tables and 7 more, all but "DROP TABLE IF EXISTS graph".
  auto lines = out_->Lines();
  EXPECT_EQ(lines.size(), 19u) << out_->Contents();
  for (const auto& l : lines) {
    auto j = nlohmann::json::parse(l);
    EXPECT_EQ(j.value("level", ""), "info") << l;
    EXPECT_NE(j.value("message", "").find("does not exist"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace vesk::fullenv
