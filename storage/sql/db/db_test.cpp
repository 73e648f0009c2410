#include "storage/sql/db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "storage/sql/db/base.h"
#include "storage/sql/db/connect.h"
#include "storage/sql/db/pool.h"
#include "testutils/pg/cluster.h"
#include "testutils/pg/pg.h"
#include "testutils/pg/silent.h"
#include "testutils/pg/statements.h"

namespace vesk::sqldb {
namespace {

using namespace std::chrono_literals;
using utils::Context;

class DBTest : public testutils::PgTest {
 protected:
  std::shared_ptr<DB> Open(int max_open, uint32_t flags = 0, std::shared_ptr<LogSink> sink = nullptr) {
    auto db = NewDB("postgres", Dsn(), max_open, flags, std::move(sink));
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.value();
  }
};

TEST(NewDBTest, UnknownDriverFails) {
  auto db = NewDB("mysql", "host=127.0.0.1", 1, 0, nullptr);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message().rfind("DB engine initialization failed: ", 0), 0u) << db.error().message();
}

TEST(NewDBTest, ConnectsLazily) {
  // Nothing listens on port 1 of loopback: opening works, the first
  // statement fails.
  auto db = NewDB("postgres", "host=127.0.0.1 port=1 connect_timeout=2", 2, 0, nullptr);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.value()->Stats().open, 0);
  EXPECT_THROW(db.value()->Exec(Context::Background(), "SELECT 1"), utils::Exception);
  EXPECT_EQ(db.value()->Stats().open, 0);
}

TEST_F(DBTest, SessionsAreUTC) {
  auto db = Open(2);
  auto rows = db->Exec(Context::Background(), "SHOW TimeZone");
  EXPECT_EQ(rows[0][0].as<std::string>(), "UTC");
}

TEST_F(DBTest, ParametersRoundTrip) {
  auto db = Open(2);
  const std::string raw("\x00\x01'\"\\\xff,{}", 9);
  struct Case {
    const char* name;
    std::string sql;
    Param param;
    std::optional<std::string> want;  // text the server gives back
  };
  const Case cases[] = {
      {"null", "SELECT $1::text", Param(), std::nullopt},
      {"bool", "SELECT $1::boolean", Param(true), "t"},
      {"int64", "SELECT $1::bigint", Param(int64_t{-9223372036854775807LL}), "-9223372036854775807"},
      {"uint32", "SELECT $1::bigint", Param(uint64_t{4294967295u}), "4294967295"},
      {"double", "SELECT $1::float8", Param(0.5), "0.5"},
      {"text", "SELECT $1::text", Param("it's; DROP TABLE x; --"), "it's; DROP TABLE x; --"},
      {"secret", "SELECT $1::text", Param(Secret("hunter2")), "hunter2"},
      {"time", "SELECT $1::timestamp", Param(utils::Time::FromUnix(1700000000, 123456000, 3600)),
       "2023-11-14 22:13:20.123456"},
      // Both ends of the range, beyond what nanoseconds since 1970 can count.
      {"zero time", "SELECT $1::timestamp", Param(utils::Time::FromUnix(utils::Time::kZeroUnix, 123456789)),
       "0001-01-01 00:00:00.123456"},
      {"year 9999", "SELECT $1::timestamp", Param(utils::Time::FromUnix(253402300799, 999999000)),
       "9999-12-31 23:59:59.999999"},
      {"array", "SELECT array_length($1::text[], 1)::text || ':' || ($1::text[])[2] || ':' || (($1::text[])[3] IS NULL)::text",
       Param(TextArray{{std::string("a,b"), std::string("q\"\\{}"), std::nullopt}}), "3:q\"\\{}:true"},
      {"empty array", "SELECT cardinality($1::uuid[])::text", Param(std::vector<std::string>{}), "0"},
      {"optional", "SELECT $1::bigint", Param(std::optional<int>(7)), "7"},
      {"uuid", "SELECT $1::uuid::text", Param(api::MustUUIDFromString("6ba7b810-9dad-41d1-80b4-00c04fd430c8")),
       "6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
      {"absent optional", "SELECT $1::bigint", Param(std::optional<int>()), std::nullopt},
      {"null pointer", "SELECT $1::text", Param(static_cast<const char*>(nullptr)), std::nullopt},
      {"bytes array", "SELECT cardinality($1::bytea[])::text || ':' || encode(($1::bytea[])[1], 'hex') || ':' || "
                      "(($1::bytea[])[2] IS NULL)::text || ':' || octet_length(($1::bytea[])[3])::text",
       Param(BytesArray({std::string_view(raw), std::nullopt, std::string_view()})), "3:000127225cff2c7b7d:true:0"},
      {"empty bytes array", "SELECT cardinality($1::bytea[])::text", Param(BytesArray()), "0"},
  };
  for (const auto& c : cases) {
    auto rows = db->ExecParams(Context::Background(), c.sql, {c.param});
    ASSERT_EQ(rows.size(), 1u) << c.name;
    if (!c.want) {
      EXPECT_TRUE(rows[0][0].is_null()) << c.name;
    } else {
      EXPECT_EQ(rows[0][0].as<std::string>(), *c.want) << c.name;
    }
  }
  // bytea and uuid arrays come back through the readers.
  auto rows = db->Exec(Context::Background(), "SELECT $1::bytea, $2::uuid[], $3::timestamp", Bytes(raw),
                       std::vector<std::string>{"6ba7b810-9dad-41d1-80b4-00c04fd430c8",
                                                "6ba7b811-9dad-41d1-80b4-00c04fd430c8"},
                       utils::Time::FromUnix(-62135596800));
  EXPECT_EQ(ReadBytes(rows[0][0]), raw);
  auto ids = ReadArray(rows[0][1]);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(*ids[1], "6ba7b811-9dad-41d1-80b4-00c04fd430c8");
  EXPECT_TRUE(ReadTime(rows[0][2]).IsZero());

  // A bytes array keeps each element as given, large ones too.
  const std::string big(3 << 20, '\x5c');
  const BytesArray arr({std::string_view(big), std::string_view(raw)});
  rows = db->Exec(Context::Background(), "SELECT d FROM unnest($1::bytea[]) WITH ORDINALITY AS u(d, n) ORDER BY n",
                  arr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(ReadBytes(rows[0][0]), big);
  EXPECT_EQ(ReadBytes(rows[1][0]), raw);
  // Rows in binary form: bytes as stored, text as text, NULL as NULL.
  rows = db->ExecBinary(Context::Background(),
                        "SELECT n::text, d FROM unnest($1::bytea[]) WITH ORDINALITY AS u(d, n) ORDER BY n",
                        {BytesArray({std::string_view(big), std::string_view(raw), std::nullopt})});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0].as<int64_t>(), 2);
  EXPECT_EQ(ReadRawBytes(rows[0][1]), big);
  EXPECT_EQ(ReadRawBytes(rows[1][1]), raw);
  EXPECT_TRUE(rows[2][1].is_null());
  EXPECT_EQ(Param(BytesArray({std::string_view("\x01\x22", 2), std::nullopt})).Text(), "{\"\\\\x0122\",NULL}");
  EXPECT_EQ(Param(BytesArray({std::string_view("\x01\x02", 2)})).LogText(), "[[1 2]]");
}

TEST_F(DBTest, ServerErrorsCarrySQLState) {
  auto db = Open(2);
  db->Exec(Context::Background(), "CREATE TABLE u (k text PRIMARY KEY)");
  db->Exec(Context::Background(), "INSERT INTO u VALUES ($1)", "a");
  try {
    db->Exec(Context::Background(), "INSERT INTO u VALUES ($1)", "a");
    FAIL() << "duplicate key accepted";
  } catch (const utils::Exception& e) {
    EXPECT_EQ(SQLState(e.error()), kUniqueViolation) << e.what();
  }
  try {
    db->Exec(Context::Background(), "SELEC 1");
    FAIL();
  } catch (const utils::Exception& e) {
    EXPECT_EQ(SQLState(e.error()), "42601");
    EXPECT_NE(e.error().message().find("syntax error"), std::string::npos);
  }
  // A failed statement leaves the session usable.
  EXPECT_EQ(db->Exec(Context::Background(), "SELECT 1")[0][0].as<int>(), 1);
}

TEST_F(DBTest, TransactionRollsBackUnlessCommitted) {
  auto db = Open(1);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE t (v bigint)");
  {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    tx->Exec("INSERT INTO t VALUES ($1)", 1);
    EXPECT_EQ(db->Stats().in_use, 1);
  }  // dropped: rolled back, session back in the pool
  EXPECT_EQ(db->Stats().in_use, 0);
  {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    tx->Exec("INSERT INTO t VALUES ($1)", 2);
    tx->Commit();
    EXPECT_TRUE(tx->done());
    EXPECT_THROW(tx->Exec("SELECT 1"), utils::Exception);
  }
  auto rows = db->Exec(ctx, "SELECT array_agg(v)::text FROM t");
  EXPECT_EQ(rows[0][0].as<std::string>(), "{2}");
  // A failed statement aborts the transaction; dropping it still frees the session.
  {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    EXPECT_THROW(tx->Exec("SELECT 1/0"), utils::Exception);
  }
  EXPECT_EQ(db->Stats().in_use, 0);
  EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(DBTest, CommitAfterAFailedStatementFails) {
  auto db = Open(2);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE c (v bigint PRIMARY KEY)");
  db->Prepare("insert_c", "INSERT INTO c VALUES ($1)");
  struct Case {
    const char* name;
    std::function<void(Transaction&)> fail;
  };
  const Case cases[] = {
      {"plain statement", [](Transaction& tx) { tx.Exec("INSERT INTO c VALUES ($1)", 1); }},
      {"prepared statement", [](Transaction& tx) { tx.ExecPrepared("insert_c", {1}); }},
      {"syntax error", [](Transaction& tx) { tx.Exec("SELEC 1"); }},
  };
  for (const auto& c : cases) {
    db->Exec(ctx, "TRUNCATE c");
    db->Exec(ctx, "INSERT INTO c VALUES (1)");
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    tx->Exec("INSERT INTO c VALUES ($1)", 2);
    // The caller swallows the failure and commits anyway.
    EXPECT_THROW(c.fail(*tx), utils::Exception) << c.name;
    try {
      tx->Commit();
      ADD_FAILURE() << c.name << ": commit of an aborted transaction reported success";
    } catch (const utils::Exception& e) {
      EXPECT_TRUE(e.error().Is(ErrTxAborted)) << c.name << ": " << e.what();
      EXPECT_EQ(e.error().message().rfind(ErrTxAborted.message() + ": ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(tx->done()) << c.name;
    EXPECT_EQ(db->Exec(ctx, "SELECT array_agg(v ORDER BY v)::text FROM c")[0][0].as<std::string>(), "{1}")
        << c.name;
    EXPECT_EQ(db->Stats().in_use, 0) << c.name;
  }
  // A transaction without failure still commits.
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  tx->Exec("INSERT INTO c VALUES ($1)", 3);
  tx->Commit();
  EXPECT_EQ(db->Exec(ctx, "SELECT count(*) FROM c WHERE v = 3")[0][0].as<int>(), 1);
}

TEST_F(DBTest, PreparedStatementsOnEverySession) {
  auto db = Open(3);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE p (v bigint, b bytea)");
  db->Prepare("insert_p", "INSERT INTO p (v, b) VALUES ($1, $2)");
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) db->ExecPrepared(ctx, "insert_p", {i * 100 + j, Bytes(std::string(j, 'x'))});
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(db->Exec(ctx, "SELECT count(*) FROM p")[0][0].as<int>(), 30);
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  tx->ExecPrepared("insert_p", {-1, Bytes()});
  tx->Commit();
  EXPECT_THROW(db->ExecPrepared(ctx, "missing", {}), utils::Exception);
}

TEST_F(DBTest, PoolBoundHoldsUnderFiftyUsers) {
  const int kMax = 5;
  // Count only this pool's sessions: the fixture's own set-up session can
  // linger in pg_stat_activity for a moment after it closed.
  auto opened = NewDB("postgres", Dsn() + " application_name=vesk_pool_bound", kMax, 0, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto db = opened.value();
  auto ctx = Context::Background();
  std::atomic<bool> done{false};
  std::atomic<int> peak_open{0}, peak_in_use{0}, server_peak{0};
  std::thread sampler([&] {
    while (!done) {
      auto s = db->Stats();
      peak_open = std::max(peak_open.load(), s.open);
      peak_in_use = std::max(peak_in_use.load(), s.in_use);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> users;
  std::atomic<int> failures{0};
  for (int i = 0; i < 50; ++i) {
    users.emplace_back([&] {
      try {
        auto tx = db->Begin(ctx);
        if (!tx.ok()) {
          ++failures;
          return;
        }
        // Hold the session until somebody waits for one: with more users
        // than sessions somebody must, however slowly the threads start.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             db->Stats().wait_count == 0 && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(1ms);
        }
        auto rows = tx->Exec(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND backend_type = 'client backend' "
            "AND application_name = 'vesk_pool_bound'");
        int n = rows[0][0].as<int>();
        server_peak = std::max(server_peak.load(), n);
        tx->Exec("SELECT pg_sleep(0.02)");
        tx->Commit();
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : users) t.join();
  done = true;
  sampler.join();
  auto s = db->Stats();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak_open.load(), kMax);
  EXPECT_LE(peak_in_use.load(), kMax);
  EXPECT_LE(server_peak.load(), kMax);
  EXPECT_EQ(s.max_open, kMax);
  EXPECT_LE(s.open, kMax);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, s.open);
  EXPECT_GE(s.wait_count, 1);
  EXPECT_GT(s.wait_duration.count(), 0);
}

TEST_F(DBTest, SingleConnectionMakesSecondTransactionWait) {
  auto db = Open(1);
  auto first = db->Begin(Context::Background());
  ASSERT_TRUE(first.ok());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
  // It waited for the session until its deadline, and only then gave up.
  auto second = db->Begin(ctx);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(utils::ErrDeadlineExceeded)) << second.error().message();
  EXPECT_EQ(db->Stats().wait_count, 1);
  // Released, the session serves the next caller.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    first->Commit();
  });
  auto third = db->Begin(Context::Background());
  release.join();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(db->Stats().wait_count, 2);
  EXPECT_EQ(db->Stats().open, 1);
}

TEST_F(DBTest, CancelledContextAbortsRunningStatement) {
  auto db = Open(2);
  struct Case {
    const char* name;
    bool in_tx;
  };
  for (const Case c : {Case{"plain", false}, Case{"transaction", true}}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The transaction is open before the cancel can come: what is cancelled
    // is the running statement, not the connection still being made.
    std::optional<decltype(db->Begin(ctx))> tx;
    if (c.in_tx) {
      tx.emplace(db->Begin(ctx));
      ASSERT_TRUE(tx->ok());
    }
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    try {
      if (c.in_tx) {
        (*tx)->Exec("SELECT pg_sleep(10)");
      } else {
        db->Exec(ctx, "SELECT pg_sleep(10)");
      }
      ADD_FAILURE() << c.name << ": statement not cancelled";
    } catch (const utils::Exception& e) {
      EXPECT_TRUE(e.error().Is(utils::ErrCanceled)) << c.name << ": " << e.what();
    }
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    tx.reset();
    EXPECT_LT(took, 1s) << c.name;
    EXPECT_EQ(db->Stats().in_use, 0) << c.name;
  }
  // A deadline works the same way, and the sessions stay usable.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  try {
    db->Exec(ctx, "SELECT pg_sleep(10)");
    ADD_FAILURE() << "statement not cancelled";
  } catch (const utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(utils::ErrDeadlineExceeded)) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(db->Exec(Context::Background(), "SELECT 2")[0][0].as<int>(), 2);
  // An already cancelled context sends nothing.
  EXPECT_THROW(db->Exec(ctx, "SELECT 1"), utils::Exception);
}

// What each kind of use costs, as the server counts its statements and the
// pool its round trips. One session, warmed up, so no connection set-up
// shows in the counts.
class RoundTripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sc = testutils::StatementCounter::Create();
    if (sc.ok()) {
      counter_ = std::move(sc).value().release();
    } else {
      *setup_error_ = sc.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete counter_;
    counter_ = nullptr;
  }
  void SetUp() override {
    if (!counter_) {
      if (testutils::InCI()) FAIL() << *setup_error_;
      GTEST_SKIP() << *setup_error_;
    }
    auto made = testutils::TestDatabase::Create({.admin_dsn = counter_->admin_dsn()});
    ASSERT_TRUE(made.ok()) << made.error().message();
    database_ = std::move(made).value();
    auto db = NewDB("postgres", database_->dsn(), 1, 0, nullptr);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = db.value();
    db_->Exec(Context::Background(), "CREATE TABLE r (v bigint PRIMARY KEY)");
  }
  void TearDown() override {
    db_.reset();
    database_.reset();
  }

  struct Cost {
    int64_t round_trips = 0;
    std::map<std::string, int64_t> calls;  // by statement text
    int64_t Calls(const std::string& q) const {
      auto it = calls.find(q);
      return it == calls.end() ? 0 : it->second;
    }
  };
  Cost Measure(const std::function<void(DB&)>& run) {
    Cost c;
    if (auto err = counter_->Reset()) ADD_FAILURE() << err.message();
    const int64_t before = db_->Stats().round_trips;
    run(*db_);
    c.round_trips = db_->Stats().round_trips - before;
    auto calls = counter_->Calls(database_->name());
    if (!calls.ok()) ADD_FAILURE() << calls.error().message();
    c.calls = calls.value();
    return c;
  }

  static inline testutils::StatementCounter* counter_ = nullptr;
  static inline std::string* setup_error_ = new std::string;
  std::unique_ptr<testutils::TestDatabase> database_;
  std::shared_ptr<DB> db_;
};

TEST_F(RoundTripTest, EachUseCostsOneRoundTripPerExchange) {
  const auto ctx = Context::Background();
  db_->Prepare("insert_r", "INSERT INTO r VALUES ($1)");
  int64_t next = 0;
  auto v = [&] { return ++next; };
  auto begin = [&](DB& db) {
    auto tx = db.Begin(ctx);
    if (!tx.ok()) throw utils::Exception(tx.error());
    return std::move(tx).value();
  };
  const std::string insert = "INSERT INTO r VALUES ($1)";
  struct Case {
    const char* name;
    std::function<void(DB&)> run;
    int64_t round_trips, begins, commits, rollbacks, inserts;
  };
  const Case cases[] = {
      {"one statement, committed",
       [&](DB& db) {
         auto tx = begin(db);
         tx.Exec(insert, v());
         tx.Commit();
       },
       2, 1, 1, 0, 1},
      {"three statements, committed",
       [&](DB& db) {
         auto tx = begin(db);
         for (int i = 0; i < 3; ++i) tx.Exec(insert, v());
         tx.Commit();
       },
       4, 1, 1, 0, 3},
      {"one statement, dropped",
       [&](DB& db) {
         auto tx = begin(db);
         tx.Exec(insert, v());
       },
       2, 1, 0, 1, 1},
      {"nothing, committed", [&](DB& db) { begin(db).Commit(); }, 0, 0, 0, 0, 0},
      {"nothing, rolled back", [&](DB& db) { begin(db).Rollback(); }, 0, 0, 0, 0, 0},
      {"a prepared statement's first run", 
       [&](DB& db) {
         auto tx = begin(db);
         tx.ExecPrepared("insert_r", {v()});
         tx.ExecPrepared("insert_r", {v()});
         tx.Commit();
       },
       3, 1, 1, 0, 2},
      {"a batch of three, committed",
       [&](DB& db) {
         auto tx = begin(db);
         const Statement batch[] = {{insert, {v()}}, {insert, {v()}}, {insert, {v()}}};
         tx.ExecBatch(batch);
         tx.Commit();
       },
       2, 1, 1, 0, 3},
      {"two statements with the commit",
       [&](DB& db) {
         auto tx = begin(db);
         const Statement last[] = {{insert, {v()}}, {insert, {v()}}};
         tx.CommitWith(last);
       },
       1, 1, 1, 0, 2},
      {"a statement, then one with the commit",
       [&](DB& db) {
         auto tx = begin(db);
         tx.Exec(insert, v());
         const Statement last[] = {{insert, {v()}}};
         tx.CommitWith(last);
       },
       2, 1, 1, 0, 2},
      {"a read on the handle", [&](DB& db) { db.Exec(ctx, "SELECT count(*) FROM r"); }, 1, 0, 0, 0, 0},
      {"a batch of three on the handle",
       [&](DB& db) {
         const Statement batch[] = {{insert, {v()}}, {insert, {v()}}, {insert, {v()}}};
         db.ExecBatch(ctx, batch);
       },
       1, 0, 0, 0, 3},
      {"a failed statement, then commit",
       [&](DB& db) {
         auto tx = begin(db);
         EXPECT_THROW(tx.Exec(insert, 1), utils::Exception);  // already stored
         EXPECT_THROW(tx.Commit(), utils::Exception);
       },
       2, 1, 0, 1, 0},  // the server counts statements that ended well
  };
  for (const auto& c : cases) {
    auto cost = Measure(c.run);
    EXPECT_EQ(cost.round_trips, c.round_trips) << c.name;
    EXPECT_EQ(cost.Calls("BEGIN"), c.begins) << c.name;
    EXPECT_EQ(cost.Calls("COMMIT"), c.commits) << c.name;
    EXPECT_EQ(cost.Calls("ROLLBACK"), c.rollbacks) << c.name;
    EXPECT_EQ(cost.Calls("INSERT INTO r VALUES ($1)"), c.inserts) << c.name;
  }
  // What was committed is kept: all but the dropped 5.
  EXPECT_EQ(db_->Exec(ctx, "SELECT count(*) FROM r")[0][0].as<int>(), 16);
}

TEST_F(RoundTripTest, AStatementRunManyTimesIsPlannedFewTimes) {
  const auto ctx = Context::Background();
  db_->Exec(ctx, "INSERT INTO r SELECT generate_series(1, 100)");
  const std::string read = "SELECT v FROM r WHERE v = $1";
  const std::string write = "UPDATE r SET v = v WHERE v = $1";
  if (auto err = counter_->Reset()) FAIL() << err.message();
  for (int i = 1; i <= 40; ++i) {
    ASSERT_EQ(db_->Exec(ctx, read, i)[0][0].as<int>(), i);
    auto tx = db_->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    tx->Exec(write, i);
    tx->Commit();
  }
  auto plans = counter_->Plans(database_->name());
  ASSERT_TRUE(plans.ok()) << plans.error().message();
  auto calls = counter_->Calls(database_->name());
  ASSERT_TRUE(calls.ok()) << calls.error().message();
  // A few plans for its parameters while the server compares them with the
  // generic one, then that one for every run.
  for (const auto& q : {read, write}) {
    EXPECT_EQ((*calls)[q], 40) << q;
    EXPECT_LE((*plans)[q], 6) << q;
  }
}

// The session of a Conn, for what only it can see.
int64_t PreparedCount(Conn& c, const std::string& statement) {
  return c.Exec("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", statement)[0][0].as<int64_t>();
}

TEST_F(DBTest, AStatementIsPreparedOncePerSessionAndItsGenericPlanUsesTheIndex) {
  auto db = Open(1);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE g (k bigint PRIMARY KEY, v text)");
  db->Exec(ctx, "INSERT INTO g SELECT i, i::text FROM generate_series(1, 10000) i");
  db->Exec(ctx, "ANALYZE g");
  const std::string read = "SELECT v FROM g WHERE k = $1";
  for (int i = 1; i <= 20; ++i) ASSERT_EQ(db->Exec(ctx, read, i)[0][0].as<std::string>(), std::to_string(i));
  auto c = db->Acquire(ctx);
  ASSERT_TRUE(c.ok());
  auto rows = c->Exec("SELECT name, generic_plans, custom_plans FROM pg_prepared_statements WHERE statement = $1", read);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1].as<int64_t>() + rows[0][2].as<int64_t>(), 20);
  EXPECT_GE(rows[0][1].as<int64_t>(), 14);  // the generic plan, after a few custom ones
  auto plan = c->Exec("EXPLAIN EXECUTE " + rows[0][0].as<std::string>() + "(7)");
  std::string text;
  for (const auto& r : plan) text += r[0].as<std::string>() + "\n";
  EXPECT_NE(text.find("Index Scan using g_pkey"), std::string::npos) << text;
}

TEST_F(DBTest, AStatementWithOtherParameterTypesIsAnotherStatement) {
  auto db = Open(1);
  auto ctx = Context::Background();
  // Bytes are a bytea parameter, text one of the type the server infers.
  const std::string sql = "SELECT $1::text";
  struct Case {
    const char* name;
    Params params;
    const char* text;
  };
  const Case cases[] = {
      {"bytes", {Param(Bytes(std::string("ab")))}, "\\x6162"},
      {"text", {Param(std::string("ab"))}, "ab"},
      {"bytes again", {Param(Bytes(std::string("cd")))}, "\\x6364"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(db->ExecParams(ctx, sql, c.params)[0][0].as<std::string>(), c.text) << c.name;
  }
}

TEST_F(DBTest, TheStatementsOfASessionStayWithinTheirBound) {
  auto db = Open(1);
  auto ctx = Context::Background();
  constexpr int kMany = 400;
  // Statements built with a constant in their text: each its own.
  auto text = [](int i) { return "SELECT $1::int + " + std::to_string(i); };
  for (int i = 0; i < kMany; ++i) ASSERT_EQ(db->Exec(ctx, text(i), 1)[0][0].as<int>(), i + 1);
  {
    // Inside a transaction nothing is closed; it is done after.
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    for (int i = kMany; i < 2 * kMany; ++i) ASSERT_EQ(tx->Exec(text(i), 1)[0][0].as<int>(), i + 1);
    tx->Commit();
  }
  auto c = db->Acquire(ctx);
  ASSERT_TRUE(c.ok());
  c->Exec("SELECT 1");  // closes what was left to close
  const auto on_server = c->Exec("SELECT count(*) FROM pg_prepared_statements")[0][0].as<size_t>();
  EXPECT_LE(on_server, detail::StatementCache::kBound + 1);
  EXPECT_GE(on_server, detail::StatementCache::kBound - detail::StatementCache::kEvictBatch);
  // The recent ones are still prepared, the first ones were closed, and
  // every one is still answered.
  EXPECT_EQ(PreparedCount(*c, text(2 * kMany - 1)), 1);
  EXPECT_EQ(PreparedCount(*c, text(0)), 0);
  for (int i : {0, kMany, 2 * kMany - 1}) EXPECT_EQ(c->Exec(text(i), 2)[0][0].as<int>(), i + 2);
}

TEST_F(DBTest, AStatementWhoseTableChangedShapeIsAnsweredInItsNewShape) {
  auto db = Open(1);
  auto admin = Open(1);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE shape (a int)");
  db->Exec(ctx, "INSERT INTO shape VALUES (1)");
  const std::string all = "SELECT * FROM shape WHERE a = $1";
  struct Case {
    const char* name;
    std::function<Rows()> run;
  };
  const Case cases[] = {
      {"a statement on the handle", [&] { return db->Exec(ctx, all, 1); }},
      {"a transaction's first statement",
       [&] {
         auto tx = db->Begin(ctx);
         if (!tx.ok()) throw utils::Exception(tx.error());
         auto rows = tx->Exec(all, 1);
         tx->Commit();
         return rows;
       }},
      {"a statement with the commit",
       [&] {
         auto tx = db->Begin(ctx);
         if (!tx.ok()) throw utils::Exception(tx.error());
         const Statement last[] = {{all, {1}}};
         return tx->CommitWith(last)[0];
       }},
      {"a statement on a session",
       [&] {
         auto c = db->Acquire(ctx);
         if (!c.ok()) throw utils::Exception(c.error());
         return c->Exec(all, 1);
       }},
      {"a batch on the handle",
       [&] {
         const Statement batch[] = {{"INSERT INTO shape (a) VALUES ($1)", {2}}, {all, {1}}};
         return db->ExecBatch(ctx, batch)[1];
       }},
  };
  int columns = 1;
  for (const auto& c : cases) {
    for (int i = 0; i < 8; ++i) c.run();  // prepared, and past its custom plans
    admin->Exec(ctx, "ALTER TABLE shape ADD COLUMN c" + std::to_string(columns) + " int");
    ++columns;
    try {
      Rows rows = c.run();
      ASSERT_FALSE(rows.empty()) << c.name;
      EXPECT_EQ(rows[0].size(), static_cast<size_t>(columns)) << c.name;
    } catch (const utils::Exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
  // Nothing of a retried batch was kept twice: one row per batch run.
  EXPECT_EQ(db->Exec(ctx, "SELECT count(*) FROM shape WHERE a = 2")[0][0].as<int>(), 9);
}

TEST_F(DBTest, AStatementWhoseTableChangedShapeInsideATransactionFailsItOnce) {
  auto db = Open(1);
  auto admin = Open(1);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE shape2 (a int)");
  const std::string all = "SELECT * FROM shape2";
  for (int i = 0; i < 8; ++i) db->Exec(ctx, all);
  admin->Exec(ctx, "ALTER TABLE shape2 ADD COLUMN b int");
  {
    // Earlier statements of the transaction cannot be run again for it:
    // the caller hears of the failure, as of any.
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    tx->Exec("INSERT INTO shape2 (a) VALUES (1)");
    EXPECT_THROW(tx->Exec(all), utils::Exception);
  }
  EXPECT_EQ(db->Exec(ctx, all).size(), 0u);  // the insert was not kept
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  tx->Exec("INSERT INTO shape2 (a) VALUES (1)");
  EXPECT_EQ(tx->Exec(all)[0].size(), 2u);
  tx->Commit();
}

TEST_F(DBTest, StatementsDroppedByTheSessionArePreparedAgain) {
  auto db = Open(1);
  auto ctx = Context::Background();
  db->Prepare("one", "SELECT 1");
  const std::string read = "SELECT $1::int";
  struct Case {
    const char* name;
    std::function<void(Conn&)> drop;
  };
  const Case cases[] = {
      {"DEALLOCATE ALL", [](Conn& c) { c.Exec("DEALLOCATE ALL"); }},
      {"DISCARD ALL in a script",
       [](Conn& c) {
         c.ExecScript("DISCARD ALL");
         c.ExecScript("SET TIME ZONE 'UTC'; SET jit = off");
       }},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      db->Exec(ctx, read, i);
      db->ExecPrepared(ctx, "one", {});
    }
    {
      auto conn = db->Acquire(ctx);
      ASSERT_TRUE(conn.ok());
      c.drop(*conn);
    }
    try {
      EXPECT_EQ(db->Exec(ctx, read, 5)[0][0].as<int>(), 5) << c.name;
      EXPECT_EQ(db->ExecPrepared(ctx, "one", {})[0][0].as<int>(), 1) << c.name;
    } catch (const utils::Exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST_F(DBTest, ABatchOnTheHandleKeepsAllOrNothing) {
  auto db = Open(1);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE b (v bigint PRIMARY KEY)");
  db->Exec(ctx, "INSERT INTO b VALUES (2)");
  const std::string insert = "INSERT INTO b VALUES ($1)";
  const Statement failing[] = {{insert, {1}}, {insert, {2}}, {insert, {3}}};
  try {
    db->ExecBatch(ctx, failing);
    ADD_FAILURE() << "a duplicate key was accepted";
  } catch (const utils::Exception& e) {
    EXPECT_EQ(SQLState(e.error()), kUniqueViolation) << e.what();
  }
  // The first was undone with the second, the third never ran.
  EXPECT_EQ(db->Exec(ctx, "SELECT array_agg(v ORDER BY v)::text FROM b")[0][0].as<std::string>(), "{2}");
  const Statement fine[] = {{insert, {1}}, {"SELECT count(*) FROM b", {}}, {insert, {3}}};
  auto rows = db->ExecBatch(ctx, fine);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].affected_rows(), 1u);
  EXPECT_EQ(rows[1][0][0].as<int>(), 2);  // each statement sees the ones before it
  EXPECT_EQ(db->Exec(ctx, "SELECT array_agg(v ORDER BY v)::text FROM b")[0][0].as<std::string>(), "{1,2,3}");
  EXPECT_EQ(db->Stats().in_use, 0);
}

TEST_F(DBTest, AFailedBatchAbortsItsTransaction) {
  auto db = Open(1);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE b (v bigint PRIMARY KEY)");
  auto tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  const Statement batch[] = {{"INSERT INTO b VALUES (1)", {}}, {"SELECT 1/0", {}}, {"INSERT INTO b VALUES (2)", {}}};
  try {
    tx->ExecBatch(batch);
    ADD_FAILURE() << "a division by zero passed";
  } catch (const utils::Exception& e) {
    EXPECT_EQ(SQLState(e.error()), "22012") << e.what();
  }
  try {
    tx->Commit();
    ADD_FAILURE() << "commit of an aborted transaction reported success";
  } catch (const utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(ErrTxAborted)) << e.what();
  }
  EXPECT_EQ(db->Exec(ctx, "SELECT count(*) FROM b")[0][0].as<int>(), 0);
  EXPECT_EQ(db->Stats().in_use, 0);
}

TEST_F(DBTest, AFailureWithTheCommitKeepsNothing) {
  auto db = Open(1);
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE w (v bigint PRIMARY KEY)");
  db->Exec(ctx, "CREATE TABLE d (v bigint UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  db->Exec(ctx, "INSERT INTO w VALUES (9)");
  struct Case {
    const char* name;
    std::vector<Statement> first, last;
    std::string state;  // empty: the commit says the transaction was aborted
  };
  const Case cases[] = {
      {"a statement fails", {}, {{"INSERT INTO w VALUES (1)", {}}, {"INSERT INTO w VALUES (9)", {}}}, "23505"},
      {"a statement before fails", {{"INSERT INTO w VALUES (9)", {}}}, {{"INSERT INTO w VALUES (1)", {}}}, ""},
      {"the commit fails", {{"INSERT INTO w VALUES (1)", {}}}, {{"INSERT INTO d VALUES (1), (1)", {}}}, "23505"},
  };
  for (const auto& c : cases) {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    if (!c.first.empty()) {
      try {
        tx->ExecBatch(c.first);
      } catch (const utils::Exception&) {
        // The caller goes on to commit anyway.
      }
    }
    try {
      tx->CommitWith(c.last);
      ADD_FAILURE() << c.name << ": reported success";
    } catch (const utils::Exception& e) {
      if (c.state.empty()) {
        EXPECT_TRUE(e.error().Is(ErrTxAborted)) << c.name << ": " << e.what();
      } else {
        EXPECT_EQ(SQLState(e.error()), c.state) << c.name << ": " << e.what();
      }
    }
    EXPECT_TRUE(tx->done()) << c.name;
    EXPECT_EQ(db->Stats().in_use, 0) << c.name;
    EXPECT_EQ(db->Exec(ctx, "SELECT (SELECT count(*) FROM w) + (SELECT count(*) FROM d)")[0][0].as<int>(), 1)
        << c.name;
  }
}

// The server ended an idle session (a restart, an administrator): the
// next caller gets a new one instead of the lost one's failure.
TEST_F(DBTest, AnIdleSessionTheServerEndedIsReplaced) {
  auto db = Open(1);
  auto ctx = Context::Background();
  const auto pid = db->Exec(ctx, "SELECT pg_backend_pid()")[0][0].as<int64_t>();
  auto admin = Open(1);
  admin->Exec(ctx, "SELECT pg_terminate_backend($1)", pid);
  // Gone from the server's list once the backend has exited (and closed
  // its end of the socket).
  while (admin->Exec(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid)[0][0].as<int>() != 0) {
    std::this_thread::yield();
  }
  struct Case {
    const char* name;
    std::function<int64_t()> run;
  };
  const Case cases[] = {
      {"a statement on the handle", [&] { return db->Exec(ctx, "SELECT pg_backend_pid()")[0][0].as<int64_t>(); }},
      {"a transaction",
       [&] {
         auto tx = db->Begin(ctx);
         if (!tx.ok()) throw utils::Exception(tx.error());
         auto got = tx->Exec("SELECT pg_backend_pid()")[0][0].as<int64_t>();
         tx->Commit();
         return got;
       }},
  };
  int64_t now = 0;
  for (const auto& c : cases) {
    try {
      now = c.run();
    } catch (const utils::Exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
    EXPECT_NE(now, pid) << c.name;
  }
  EXPECT_EQ(db->Stats().open, 1);
}

TEST(RestartTest, ARestartUnderPooledSessionsSurfacesNoPreparedStatementError) {
  auto cluster = testutils::PrivateCluster::Create();
  if (!cluster.ok()) {
    if (testutils::InCI() || !cluster.error().Is(testutils::ErrNoClusterPrograms)) FAIL() << cluster.error().message();
    GTEST_SKIP() << cluster.error().message();
  }
  auto made = testutils::TestDatabase::Create({.admin_dsn = (*cluster)->admin_dsn()});
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto opened = NewDB("postgres", (*made)->dsn(), 2, 0, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto db = *opened;
  auto ctx = Context::Background();
  db->Exec(ctx, "CREATE TABLE k (v bigint PRIMARY KEY)");
  db->Prepare("insert_k", "INSERT INTO k VALUES ($1)");
  int64_t next = 0;
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a statement on the handle", [&] { db->Exec(ctx, "INSERT INTO k VALUES ($1)", ++next); }},
      {"a registered statement", [&] { db->ExecPrepared(ctx, "insert_k", {++next}); }},
      {"a transaction",
       [&] {
         auto tx = db->Begin(ctx);
         if (!tx.ok()) throw utils::Exception(tx.error());
         tx->Exec("SELECT count(*) FROM k WHERE v > $1", 0);
         tx->Exec("INSERT INTO k VALUES ($1)", ++next);
         tx->Commit();
       }},
  };
  auto all = [&](const char* when) {
    for (const auto& c : cases) {
      try {
        c.run();
      } catch (const utils::Exception& e) {
        ADD_FAILURE() << c.name << " " << when << ": " << e.what();
      }
    }
  };
  // Both sessions of the pool hold the statements.
  std::thread other([&] {
    for (int i = 0; i < 8; ++i) all("before the restart");
  });
  for (int i = 0; i < 8; ++i) all("before the restart");
  other.join();
  {
    // A session leased across the restart loses its statement as any would,
    // not for a statement the new server never heard of.
    auto held = db->Acquire(ctx);
    ASSERT_TRUE(held.ok());
    held->Exec("SELECT count(*) FROM k WHERE v > $1", 0);
    ASSERT_FALSE((*cluster)->Stop());
    ASSERT_FALSE((*cluster)->Start());
    try {
      held->Exec("SELECT count(*) FROM k WHERE v > $1", 0);
    } catch (const utils::Exception& e) {
      EXPECT_EQ(std::string(e.what()).find("prepared statement"), std::string::npos) << e.what();
    }
  }
  for (int i = 0; i < 3; ++i) all("after the restart");
  EXPECT_EQ(db->Exec(ctx, "SELECT count(*) FROM k")[0][0].as<int64_t>(), next);
}

// Records the lines of the statement log.
class CaptureSink : public LogSink {
 public:
  explicit CaptureSink(Level min = Level::kTrace) : min_(min) {}
  bool Enabled(Level l) const override { return l >= min_; }
  void Write(Level l, std::string_view m) override {
    std::lock_guard g(mu_);
    lines_.push_back({l, std::string(m)});
  }
  std::vector<std::pair<Level, std::string>> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  Level min_;
  std::mutex mu_;
  std::vector<std::pair<Level, std::string>> lines_;
};

TEST_F(DBTest, StatementLogFollowsFlags) {
  const std::string sql = "SELECT $1::text, $2::text, $3::bigint";
  struct Case {
    uint32_t flags;
    Level sink_level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, Level::kDebug, {}},
      {kLogSQL, Level::kDebug, {"SQL: " + sql + "\n"}},
      {kLogBindings, Level::kDebug, {"Bindings: [alice [redacted] 42]\n"}},
      {kLogSQL | kLogBindings, Level::kDebug, {"SQL: " + sql + "\n", "Bindings: [alice [redacted] 42]\n"}},
      {kLogSQL | kLogBindings, Level::kInfo, {}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>(c.sink_level);
    auto db = Open(1, c.flags, sink);
    db->Exec(Context::Background(), sql, "alice", Secret("s3cr3t-token"), 42);
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), c.want.size()) << "flags " << c.flags;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].first, Level::kDebug);
      EXPECT_EQ(lines[i].second, c.want[i]);
      EXPECT_EQ(lines[i].second.find("s3cr3t"), std::string::npos);
    }
  }
}

TEST(QueryBuilderLoggerTest, PrintForms) {
  auto sink = std::make_shared<CaptureSink>();
  QueryBuilderLogger log(sink);
  EXPECT_EQ(log.LogFlags(), 0u);
  log.Println("a", "b");
  log.Print("a", "b");
  log.Print(1, 2);
  log.Print("x", 1, 2, "y");
  log.Printf("{}-{}", 1, "z");
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].second, "a b\n");
  EXPECT_EQ(lines[1].second, "ab");
  EXPECT_EQ(lines[2].second, "1 2");
  EXPECT_EQ(lines[3].second, "x1 2y");
  EXPECT_EQ(lines[4].second, "1-z");
  log.SetLogFlags(6);
  EXPECT_EQ(log.LogFlags(), 6u);
}

TEST(QueryBuilderLoggerTest, PanicRaisesTheMessage) {
  auto sink = std::make_shared<CaptureSink>();
  QueryBuilderLogger log(sink);
  try {
    log.Panicln("a", "b");
    FAIL();
  } catch (const utils::Exception& e) {
    EXPECT_STREQ(e.what(), "ab");
  }
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].first, Level::kPanic);
  // Filtered out: nothing written, the empty text raised.
  auto quiet = std::make_shared<FuncSink>([](Level, std::string_view) { ADD_FAILURE() << "line written"; },
                                          Level::kDisabled);
  QueryBuilderLogger off(quiet);
  try {
    off.Panicf("{}", 1);
    FAIL();
  } catch (const utils::Exception& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

TEST(QueryBuilderLoggerDeathTest, FatalExitsEvenWhenFiltered) {
  auto run = [](Level min) {
    auto sink = std::make_shared<FuncSink>([](Level, std::string_view m) { fprintf(stderr, "line:%.*s", int(m.size()), m.data()); }, min);
    QueryBuilderLogger(sink).Fatal("gone");
  };
  EXPECT_EXIT(run(Level::kTrace), ::testing::ExitedWithCode(1), "line:gone");
  EXPECT_EXIT(run(Level::kDisabled), ::testing::ExitedWithCode(1), "^$");
}

TEST(RawSQLBuilderTest, BuildKeepsTextAndBindings) {
  RawSQLBuilder raw{"DELETE FROM job WHERE id = ANY($1)", {}};
  auto st = raw.Build(Dialect{"anything"});
  EXPECT_EQ(st.sql, raw.s);
  EXPECT_TRUE(st.bindings.empty());
  RawSQLBuilder two{"SELECT $1, $2", {1, "x"}};
  auto st2 = two.Build(Dialect{"postgres"});
  ASSERT_EQ(st2.bindings.size(), 2u);
  EXPECT_EQ(*st2.bindings[1].Text(), "x");
}

TEST_F(DBTest, RawStatementsRunInTransactions) {
  auto db = Open(1, kLogSQL, std::make_shared<CaptureSink>());
  auto tx = db->Begin(Context::Background());
  ASSERT_TRUE(tx.ok());
  auto rows = tx->ExecRaw(RawSQLBuilder{"SELECT $1::int + $2::int", {2, 3}});
  EXPECT_EQ(rows[0][0].as<int>(), 5);
  tx->Commit();
}

struct Record {
  Base base;
  utils::Error BeforeInsert(DB& db) { return base.BeforeInsert(db); }
  void BeforeUpdate(DB& db) { base.BeforeUpdate(db); }
};
struct Plain {
  int x = 0;
};

TEST_F(DBTest, BaseHooks) {
  auto db = Open(1);
  Record r;
  r.base.CreatedAt = utils::Time::FromUnix(1000);
  auto before = utils::Time::Now();
  ASSERT_FALSE(db->RunBeforeInsert(r));
  std::string text = r.base.ID.String();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4') << text;
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  EXPECT_GE(r.base.CreatedAt.UnixNanos(), before.UnixNanos());  // overwritten
  EXPECT_EQ(r.base.CreatedAt.Offset(), 0);
  EXPECT_TRUE(r.base.UpdatedAt.Valid);
  EXPECT_GE(r.base.UpdatedAt.Time.UnixNanos(), r.base.CreatedAt.UnixNanos());
  // A set ID is kept; every insert gets its own random ID.
  api::UUID kept = r.base.ID;
  ASSERT_FALSE(db->RunBeforeInsert(r));
  EXPECT_EQ(r.base.ID, kept);
  Record other;
  ASSERT_FALSE(db->RunBeforeInsert(other));
  EXPECT_NE(other.base.ID, kept);
  auto created = r.base.CreatedAt;
  std::this_thread::sleep_for(1ms);
  db->RunBeforeUpdate(r);
  EXPECT_EQ(r.base.CreatedAt.UnixNanos(), created.UnixNanos());
  EXPECT_GT(r.base.UpdatedAt.Time.UnixNanos(), created.UnixNanos());
  Plain p;
  EXPECT_FALSE(db->RunBeforeInsert(p));  // no hook: nothing to do
  db->RunBeforeUpdate(p);
}

TEST_F(DBTest, NullTimeValueAndScan) {
  auto db = Open(1);
  NullTime unset{utils::Time::FromUnix(5), false};
  EXPECT_TRUE(unset.Value().is_null());
  NullTime set{utils::Time::FromUnix(1700000000, 500000000), true};
  auto rows = db->ExecParams(Context::Background(), "SELECT $1::timestamp, NULL::timestamp, 'x'::text, 5",
                             {set.Value()});
  NullTime got;
  got.Scan(rows[0][0]);
  EXPECT_TRUE(got.Valid);
  EXPECT_EQ(got.Time.UnixNanos(), set.Time.UnixNanos());
  for (int col : {1, 2, 3}) {
    NullTime n{utils::Time::FromUnix(7), true};
    n.Scan(rows[0][col]);
    EXPECT_FALSE(n.Valid) << col;
    EXPECT_TRUE(n.Time.IsZero()) << col;
  }
}

TEST_F(DBTest, TwoHandlesAreIndependent) {
  auto a = Open(1);
  auto b = Open(1);
  auto ta = a->Begin(Context::Background());
  ASSERT_TRUE(ta.ok());
  // b has its own pool: no wait although a's only session is taken.
  auto tb = b->Begin(Context::Background());
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(a->Stats().wait_count + b->Stats().wait_count, 0);
}

// DSNs libpq misreads and then quotes: the password, or a piece of it,
// would reach the log. They are refused without a word of their own.
TEST(NewDBTest, UnreadableDSNsAreRefusedWithoutTheirText) {
  struct Case {
    std::string dsn;
    std::vector<std::string> secret;
  } cases[] = {
      {"postgres://u:Hunter2%zz@127.0.0.1:1/db", {"Hunter2", "%zz"}},
      {"host=127.0.0.1 port=1 password=half1 half2", {"half1", "half2"}},
      {"postgres://u:Secret@Tail@127.0.0.1:1/db", {"Secret", "Tail"}},
  };
  for (const auto& c : cases) {
    auto db = NewDB("postgres", c.dsn, 1, 0, nullptr);
    ASSERT_FALSE(db.ok()) << c.dsn;
    const std::string& text = db.error().message();
    EXPECT_EQ(text.rfind("invalid database DSN: ", 0), 0u) << text;
    EXPECT_NE(text.find("percent-encoded"), std::string::npos) << text;
    for (const auto& part : c.secret) EXPECT_EQ(text.find(part), std::string::npos) << text;
  }
  // The encoded and quoted forms are read.
  EXPECT_TRUE(NewDB("postgres", "postgres://u:Hunter2%25zz@127.0.0.1:1/db", 1, 0, nullptr).ok());
  EXPECT_TRUE(NewDB("postgres", "host=127.0.0.1 password='half1 half2'", 1, 0, nullptr).ok());
  EXPECT_TRUE(NewDB("postgres", "postgres://u:Secret%40Tail@127.0.0.1:1/db", 1, 0, nullptr).ok());
  EXPECT_TRUE(NewDB("postgres", "", 1, 0, nullptr).ok());
}

TEST(ConnectTest, TimeoutDefaultsToTenSecondsWhenTheDSNSetsNone) {
  struct Case {
    std::string dsn;
    std::chrono::seconds want;
    bool added;
  } cases[] = {
      {"host=h", 10s, true},
      {"postgres://h/db", 10s, true},
      {"host=h connect_timeout=3", 3s, false},
      {"postgres://h/db?connect_timeout=1", 2s, false},  // libpq's floor
      {"host=h connect_timeout=0", 0s, false},           // no limit
  };
  for (const auto& c : cases) {
    auto info = detail::ParseDSN(c.dsn);
    ASSERT_TRUE(info.ok()) << c.dsn;
    EXPECT_EQ(info->connect_timeout, c.want) << c.dsn;
    bool added = false;
    for (size_t i = 0; i < info->keys.size(); ++i) {
      if (info->keys[i] == "connect_timeout" && info->values[i] == "10") added = true;
    }
    EXPECT_EQ(added, c.added) << c.dsn;
  }
}

TEST(ConnectTest, RedactReplacesEveryOccurrence) {
  EXPECT_EQ(detail::Redact("a pw b pw", "pw"), "a <redacted> b <redacted>");
  EXPECT_EQ(detail::Redact("nothing", ""), "nothing");
  EXPECT_EQ(detail::Redact("xx", "x"), "<redacted><redacted>");
}

// A server that accepts and never answers: the attempt says what it waits
// for, ends with its context, and fails after connect_timeout.
TEST(ConnectTest, SilentServerWaitIsReportedAndEndsWithTheContext) {
  testutils::SilentListener hang;
  auto sink = std::make_shared<CaptureSink>(Level::kInfo);
  auto db = NewDB("postgres", "host=127.0.0.1 port=" + std::to_string(hang.port()) + " connect_timeout=0", 1, 0, sink);
  ASSERT_TRUE(db.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> reported{false};
  std::thread watcher([&, sink] {
    while (!reported) {
      for (const auto& [level, line] : sink->lines()) {
        if (level == Level::kInfo &&
            line.find("Waiting for the database server at 127.0.0.1:" + std::to_string(hang.port())) == 0) {
          reported = true;
        }
      }
      if (!reported) std::this_thread::sleep_for(20ms);
      if (ctx.Done()) break;
    }
    cancel();
  });
  auto conn = (*db)->Acquire(ctx);
  watcher.join();
  EXPECT_TRUE(reported);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(utils::ErrCanceled)) << conn.error().message();
  EXPECT_EQ((*db)->Stats().open, 0);
}

TEST(ConnectTest, SilentServerFailsAfterTheConnectTimeout) {
  testutils::SilentListener hang;
  auto db = NewDB("postgres", "host=127.0.0.1 port=" + std::to_string(hang.port()) + " connect_timeout=2", 1, 0,
                  nullptr);
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->Acquire(Context::Background());
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("timeout expired"), std::string::npos) << conn.error().message();
}

// libpq's texts after the DSN was read name the server, never the
// password: one that shows up is replaced.
TEST(ConnectTest, PasswordNeverInConnectionErrors) {
  auto db = NewDB("postgres", "host=h hostaddr=Hunter2 password=Hunter2 connect_timeout=2", 1, 0, nullptr);
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->Acquire(Context::Background());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message().find("Hunter2"), std::string::npos) << conn.error().message();
  EXPECT_NE(conn.error().message().find("<redacted>"), std::string::npos) << conn.error().message();
}

}  // namespace
}  // namespace vesk::sqldb
