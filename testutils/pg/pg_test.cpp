/*
 * Checks on a live server that two databases existing at once have different names, that the
 * pgcrypto option works both ways, and that a database is gone once its TestDatabase leaves scope.
 */
#include "testutils/pg/pg.h"

#include <gtest/gtest.h>

#include <pqxx/connection>
#include <pqxx/nontransaction>

namespace vesk::testutils {
namespace {

class PgTestTest : public PgTest {};

TEST_F(PgTestTest, FreshDatabasesAreDroppedAfterUse) {
  std::string name;
  {
    auto other = TestDatabase::Create({.pgcrypto = false});
    ASSERT_TRUE(other.ok()) << other.error().message();
    name = other.value()->name();
    EXPECT_NE(name, Database().name());
    // Declared after `other` and so destroyed before it: this session is closed by the time the
    // database is dropped.
    pqxx::connection c(other.value()->dsn());
    pqxx::nontransaction n(c);
    EXPECT_EQ(n.exec("SELECT current_database()")[0][0].as<std::string>(), name);
    EXPECT_EQ(n.exec("SELECT count(*) FROM pg_extension WHERE extname = 'pgcrypto'")[0][0].as<int>(), 0);
    EXPECT_EQ(n.exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0][0].as<int>(), 0);
  }  // dropped here
  pqxx::connection c(Dsn());
  pqxx::nontransaction n(c);
  // pg_database is shared by the whole server, so a leftover database would be seen from this one
  // too.
  EXPECT_EQ(n.exec_params("SELECT count(*) FROM pg_database WHERE datname = $1", name)[0][0].as<int>(), 0);
  EXPECT_EQ(n.exec("SELECT count(*) FROM pg_extension WHERE extname = 'pgcrypto'")[0][0].as<int>(), 1);
}

}  // namespace
}  // namespace vesk::testutils
