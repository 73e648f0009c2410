/*
 * Checks on live clusters that the options given to Create reach the server, by asking it for its
 * settings and its statement statistics. Each test makes a cluster of its own. In the first one
 * the order matters: the counters are reset after the database is made and before the counted
 * session opens.
 */
#include "testutils/pg/cluster.h"

#include <gtest/gtest.h>

#include <pqxx/connection>
#include <pqxx/nontransaction>

#include "testutils/pg/pg.h"
#include "testutils/pg/statements.h"

namespace vesk::testutils {
namespace {

// GTEST_SKIP returns only from the function it stands in, so the test itself must call it, told by
// `skipped`. A null result with `skipped` false means that a failure was recorded here, and the
// caller's ASSERT_TRUE then ends the test.
std::unique_ptr<PrivateCluster> MakeOrSkip(PrivateCluster::Options opts, bool& skipped) {
  auto c = PrivateCluster::Create(opts);
  skipped = !c.ok() && c.error().Is(ErrNoClusterPrograms) && !InCI();
  if (skipped) return nullptr;
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

// Figures taken on it stand for commits that reach the disk, and the
// statements a session sends are counted as the session sent them.
TEST(PrivateClusterTest, ADurableClusterSyncsCommitsAndCountsTopLevelStatements) {
  bool skipped = false;
  auto c = MakeOrSkip({.durable = true, .statements = true}, skipped);
  if (skipped) GTEST_SKIP() << "PostgreSQL 15 is not installed";
  ASSERT_TRUE(c);
  auto db = TestDatabase::Create({.admin_dsn = c->admin_dsn()});
  ASSERT_TRUE(db.ok()) << db.error().message();

  pqxx::connection admin(c->admin_dsn());
  pqxx::nontransaction a(admin);
  for (const char* setting : {"fsync", "synchronous_commit", "full_page_writes"}) {
    EXPECT_EQ(a.exec(std::string("SHOW ") + setting)[0][0].as<std::string>(), "on") << setting;
  }
  ASSERT_FALSE(ResetStatements(c->admin_dsn()));
  {
    pqxx::connection s((*db)->dsn());
    // A nontransaction sends no BEGIN or COMMIT of its own, so the ones counted are those written
    // out below.
    pqxx::nontransaction n(s);
    n.exec("BEGIN");
    // A function's own statements are not top-level: only the call counts.
    n.exec("SELECT count(*) FROM (SELECT 1) t");
    n.exec("DO $$ BEGIN PERFORM 1; PERFORM 2; END $$");
    n.exec("COMMIT");
    n.exec("BEGIN");
    n.exec("ROLLBACK");
  }
  auto counts = CountStatements(c->admin_dsn(), (*db)->name());
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  // BEGIN, SELECT, DO, COMMIT, BEGIN and ROLLBACK make 6; the two PERFORMs inside the DO block are
  // not top-level.
  EXPECT_EQ(counts->statements, 6);
  EXPECT_EQ(counts->begins, 2);
  EXPECT_EQ(counts->commits, 1);
  EXPECT_EQ(counts->rollbacks, 1);
  auto top = TopStatements(c->admin_dsn(), (*db)->name(), 1);
  ASSERT_TRUE(top.ok()) << top.error().message();
  ASSERT_EQ(top->size(), 1u);
  // BEGIN ran twice and the other statements once, so the first place is not a tie.
  EXPECT_EQ(top->front(), (std::pair<int64_t, std::string>{2, "BEGIN"}));
}

TEST(PrivateClusterTest, TheDefaultClusterTradesDurabilityForSpeed) {
  bool skipped = false;
  auto c = MakeOrSkip({}, skipped);
  if (skipped) GTEST_SKIP() << "PostgreSQL 15 is not installed";
  ASSERT_TRUE(c);
  pqxx::connection admin(c->admin_dsn());
  pqxx::nontransaction a(admin);
  EXPECT_EQ(a.exec("SHOW fsync")[0][0].as<std::string>(), "off");
  // Without the `statements` option Create neither preloads the module nor makes its extension.
  EXPECT_EQ(a.exec("SELECT count(*) FROM pg_extension WHERE extname = 'pg_stat_statements'")[0][0].as<int>(), 0);
}

}  // namespace
}  // namespace vesk::testutils
