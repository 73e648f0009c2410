/*
 * Checks what the SQL transaction layer logs, how its transactions end, what reads cost, and when
 * TableSize switches between estimating and counting. The trace tests write to a buffer and need
 * no database; the others run real statements through the storage fixtures and then look at the
 * captured log, the tables or the measured cost. Several tests create their own tables, and the
 * name ts is used twice, so they depend on the fixture to start each test without the tables of
 * another. Scopes matter throughout: a wrapper that leaves its block uncommitted is rolled back
 * there, and the checks after the block rely on it.
 */
#include "storage/sql/tx.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "client/api/control/control.pb.h"
#include "client/utils/base64.h"
#include "storage/errors.h"
#include "storage/sql/account.h"
#include "storage/sql/envelope_samples_test.h"
#include "storage/sql/envelope_storage.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/fixture_test.h"
#include "storage/sql/log_storage.h"
#include "storage/sql/password.h"
#include "storage/sql/pipeline_storage.h"
#include "storage/sql/process_storage.h"
#include "storage/sql/session.h"
#include "storage/sql/table_size.h"

namespace vesk::sqlstorage {
namespace {

using nlohmann::json;
using utils::Context;

// Each line has to be a complete JSON document; parse throws on anything else, which fails the
// test.
std::vector<json> Parse(const logger::BufferWriter& b) {
  std::vector<json> out;
  for (const auto& l : b.Lines()) out.push_back(json::parse(l));
  return out;
}

// Tries the two flag bits alone and together, and the two ways to get no line at all: no flags, or
// a logger whose minimum level is above debug.
TEST(TraceTest, FlagsChooseTheFields) {
  struct Case {
    uint32_t flags;
    logger::Level min;
    bool line, query, args;
  };
  // Flag 2 asks for the query and 4 for the arguments, so 6 shows both. With 6 and a minimum of
  // Info there is no line, as the trace is written at debug.
  const Case cases[] = {
      {0, logger::Level::Trace, false, false, false}, {2, logger::Level::Debug, true, true, false},
      {4, logger::Level::Debug, true, false, true},   {6, logger::Level::Debug, true, true, true},
      {6, logger::Level::Info, false, false, false},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<logger::BufferWriter>();
    auto log = logger::BaseLogger(buf).WithMinLevel(c.min);
    // An empty error means success, so a line from here carries a duration and no error field.
    TraceQuery(c.flags, log, "SELECT $1, $2", {"a", 7}).Finish({});
    auto lines = Parse(*buf);
    ASSERT_EQ(lines.size(), c.line ? 1u : 0u) << c.flags;
    // Cases without a line stop here, before lines[0] would read an empty vector.
    if (!c.line) continue;
    const auto& j = lines[0];
    EXPECT_EQ(j["message"], "SQL Query");
    EXPECT_EQ(j["level"], "debug");
    EXPECT_EQ(j.contains("query"), c.query) << c.flags;
    EXPECT_EQ(j.contains("args"), c.args) << c.flags;
    if (c.query) { EXPECT_EQ(j["query"], "SELECT $1, $2"); }
    // Compared as parsed JSON, so the text must have kept its quotes and the number must not have
    // gained any.
    if (c.args) { EXPECT_EQ(j["args"], json::parse(R"(["a",7])")); }
    EXPECT_TRUE(j.contains("duration"));
    EXPECT_FALSE(j.contains("error"));
  }
}

// One trace for each way to end: a failure, which shows both error and duration; the marker, which
// shows neither; and a success whose arguments include a secret.
TEST(TraceTest, EndingsAndSecrets) {
  auto buf = std::make_shared<logger::BufferWriter>();
  logger::BaseLogger log(buf);
  TraceQuery(6, log, "q1", {1}).Finish(utils::Error::New("boom"));
  TraceQuery(6, log, "q2", {1}).Finish(ErrNoDuration);
  // One secret hides the whole list, so "visible" must be missing as well, while the query text
  // stays.
  TraceQuery(6, log, "q3", {"visible", sqldb::Secret("hunter2")}).Finish({});
  auto lines = Parse(*buf);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["error"], "boom");
  EXPECT_TRUE(lines[0].contains("duration"));
  EXPECT_EQ(lines[1]["no-duration-measure"], true);
  EXPECT_FALSE(lines[1].contains("duration"));
  EXPECT_FALSE(lines[1].contains("error"));
  EXPECT_EQ(lines[2]["query"], "q3");
  EXPECT_FALSE(lines[2].contains("args"));
  // Searches the raw output and not just the args field, so the value may not turn up anywhere
  // else in the lines either.
  EXPECT_EQ(buf->Contents().find("hunter2"), std::string::npos);
}

// Places two texts on either side of the 512-byte limit, then checks the encoding of null, a
// boolean, bytes and a text array.
TEST(TraceTest, LongArgumentsAreCut) {
  // A text of n bytes encodes as n + 2 (its quotes).
  auto args = json::parse(TraceArgsJSON({std::string(510, 'a'), std::string(511, 'b'), nullptr, true,
                                         sqldb::Bytes(std::string("\x01\x02")), std::vector<std::string>{"x"}}));
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], std::string(510, 'a'));
  ASSERT_TRUE(args[1].is_object());
  // 511 characters and two quotes make 513, one over the limit. The first text comes to 510 + 2 =
  // 512 and stays whole.
  EXPECT_EQ(args[1]["len"], 513);
  auto head = client::utils::DecodeBase64(args[1]["arg first 512 bytes"].get<std::string>());
  ASSERT_TRUE(head.ok());
  // The head is the opening quote and all 511 letters, 512 bytes in all; only the closing quote
  // was cut off.
  EXPECT_EQ(head.value(), "\"" + std::string(511, 'b'));
  EXPECT_TRUE(args[2].is_null());
  EXPECT_EQ(args[3], true);
  // The bytes 01 02 split into the six-bit groups 0, 16 and 8, which are A, Q and I, with one = as
  // padding.
  EXPECT_EQ(args[4], "AQI=");
  EXPECT_EQ(args[5], json::parse(R"(["x"])"));
}

class TxTest : public testing::SQLStorageTest {
 protected:
  // 6 is 2 | 4, so the traces in these tests carry both the query and its arguments.
  uint32_t LogFlags() const override { return 6; }
};

// Three statements, one line each: a success, a failure, and a single-row query that is traced
// without a duration.
TEST_F(TxTest, RawStatementsAreTraced) {
  auto tx = RawSQLMustBeginContext(Context::Background(), *dbm_, log_);
  EXPECT_EQ(tx.log_flags(), 6u);
  tx.Exec("SELECT $1::int", {5});
  EXPECT_THROW(tx.Exec("SELECT * FROM no_such_table WHERE x = $1", {5}), utils::Exception);
  // PostgreSQL refuses further statements in a transaction after one has failed, so the next query
  // gets a transaction of its own.
  tx.BlindRollback();
  auto tx2 = RawSQLMustBeginContext(Context::Background(), *dbm_, log_);
  tx2.QueryRow("SELECT 1");
  auto traces = LinesWithMessage("SQL Query");
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0]["args"], json::parse("[5]"));
  EXPECT_TRUE(traces[0].contains("duration"));
  EXPECT_FALSE(traces[0].contains("error"));
  // The failure is in the trace although it was also raised: the line is written before the
  // exception goes on.
  EXPECT_NE(traces[1]["error"].get<std::string>().find("no_such_table"), std::string::npos);
  EXPECT_TRUE(traces[1].contains("duration"));
  EXPECT_EQ(traces[2]["no-duration-measure"], true);
}

// Leaves a transaction in three ways: by the end of its scope, by an exception, and by a commit.
// Only the commit may leave a row behind.
TEST_F(TxTest, UncommittedWorkIsRolledBackAndTheSessionReturned) {
  dbm_->db().Exec(Context::Background(), "CREATE TABLE t (x int)");
  {
    auto tx = MustBeginContext(Context::Background(), *dbm_, log_);
    tx.ExecRaw({"INSERT INTO t VALUES ($1)", {1}});
    // Still open here, so it is the end of this block that rolls the insert back.
    EXPECT_FALSE(tx.complete());
  }
  {
    // A failure raised in the middle of an operation: the wrapper still
    // rolls back on the way out.
    try {
      auto tx = RawSQLMustBeginContext(Context::Background(), *dbm_, log_);
      tx.Exec("INSERT INTO t VALUES (2)");
      // The text 'x' is no integer, so the server rejects the statement and the line after it is
      // not reached.
      tx.Exec("INSERT INTO t VALUES ('x')");
      ADD_FAILURE() << "no failure raised";
    } catch (const utils::Exception&) {
    }
  }
  // Neither the row 1 nor the row 2 was kept.
  EXPECT_EQ(Raw("SELECT count(*) FROM t"), "0");
  // Both wrappers have given their session back; one left in use would show up here as a leak.
  EXPECT_EQ(dbm_->db().Stats().in_use, 0);
  {
    auto tx = MustBeginContext(Context::Background(), *dbm_, log_);
    tx.ExecRaw({"INSERT INTO t VALUES ($1)", {3}});
    // An error converts to true when it holds a failure, so false means the commit went through.
    EXPECT_FALSE(tx.Commit());
    EXPECT_TRUE(tx.complete());
  }
  EXPECT_EQ(Raw("SELECT count(*) FROM t"), "1");
  // Covers the destructor after the commit too: a rollback tried on the finished transaction and
  // failing would have been logged.
  EXPECT_TRUE(LinesWithMessage("Error on rollback").empty());
}

// The deferred constraint moves the uniqueness check to COMMIT. The insert of two equal rows
// therefore succeeds, and the commit is the step that fails.
TEST_F(TxTest, FailedCommitIsLoggedAndNotRolledBackAgain) {
  dbm_->db().Exec(Context::Background(), "CREATE TABLE d (x int UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  {
    auto tx = RawSQLMustBeginContext(Context::Background(), *dbm_, log_);
    tx.Exec("INSERT INTO d VALUES (1), (1)");
    auto err = tx.Commit();
    ASSERT_TRUE(err);
    // Complete in spite of the failure, which is what stops the destructor from rolling back.
    EXPECT_TRUE(tx.complete());
    // The SQLSTATE survives the way from exception to returned error, so callers can still tell a
    // duplicate key from other failures.
    EXPECT_EQ(sqldb::SQLState(err), sqldb::kUniqueViolation);
  }
  auto commits = LinesWithMessage("Error on commit");
  // Counted before the MustCommit below, which fails on the same constraint and logs a line of its
  // own.
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["level"], "error");
  EXPECT_TRUE(commits[0].contains("error"));
  EXPECT_TRUE(LinesWithMessage("Error on rollback").empty());
  EXPECT_EQ(Raw("SELECT count(*) FROM d"), "0");
  // MustCommit raises the same failure.
  auto tx = RawSQLMustBeginContext(Context::Background(), *dbm_, log_);
  tx.Exec("INSERT INTO d VALUES (2), (2)");
  EXPECT_THROW(tx.MustCommit(), utils::Exception);
}

// PostgreSQL answers a COMMIT in a failed transaction with a rollback and raises no error. The
// wrapper has to report that itself, or the caller would believe that the row 2 was stored.
TEST_F(TxTest, CommitAfterAFailedStatementIsAFailure) {
  dbm_->db().Exec(Context::Background(), "CREATE TABLE a (x int PRIMARY KEY)");
  dbm_->db().Exec(Context::Background(), "INSERT INTO a VALUES (1)");
  auto tx = RawSQLMustBeginContext(Context::Background(), *dbm_, log_);
  tx.Exec("INSERT INTO a VALUES (2)");
  // The key 1 exists already; this failure dooms the whole transaction, including the insert
  // before it.
  EXPECT_THROW(tx.Exec("INSERT INTO a VALUES (1)"), utils::Exception);
  auto err = tx.Commit();
  ASSERT_TRUE(err) << "the server rolled back, the commit said nothing";
  EXPECT_TRUE(err.Is(sqldb::ErrTxAborted)) << err.message();
  // The commit's error also carries the text of the statement that broke the transaction.
  EXPECT_NE(err.message().find("duplicate key"), std::string::npos) << err.message();
  EXPECT_TRUE(tx.complete());
  EXPECT_EQ(LinesWithMessage("Error on commit").size(), 1u);
  // Only the row inserted outside the transaction is left.
  EXPECT_EQ(Raw("SELECT count(*) FROM a"), "1");
}

// Cancels from a second thread while the server sleeps. The statement would take 30 seconds, so
// ending in under 10 shows that it was aborted and not waited for.
TEST_F(TxTest, CancellingTheContextAbortsTheStatement) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto tx = RawSQLMustBeginContext(ctx, *dbm_, log_);
  std::thread canceller([c = cancel] {
    // The delay gives the statement time to reach the server before the cancel comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  utils::Error err;
  try {
    tx.Exec("SELECT pg_sleep(30)");
  } catch (const utils::Exception& e) {
    err = e.error();
  }
  // Joined before the checks, since destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_TRUE(err.Is(utils::ErrCanceled)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(TxTest, BeginFailureIsLoggedAndRaised) {
  // Nothing listens on port 1 of loopback.
  auto down = sqlmodel::NewDbMap("postgres", "host=127.0.0.1 port=1 connect_timeout=2", 1, 0, nullptr);
  // Making the handle succeeds with no server there, so the failure can only appear when a
  // transaction is begun.
  ASSERT_TRUE(down.ok());
  EXPECT_THROW(RawSQLMustBeginContext(Context::Background(), *down.value(), log_), utils::Exception);
  // What is raised says the database cannot be reached, for callers that
  // tell that apart (client admission).
  try {
    MustBeginContext(Context::Background(), *down.value(), log_);
    ADD_FAILURE() << "no exception";
  } catch (const utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(storage::ErrDatabaseUnreachable)) << e.error().message();
  }
  auto lines = LinesWithMessage("Cannot start a transaction");
  // One line for each of the two attempts above, the raw transaction and the row mapper's.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "error");
}

// Uses Measure to run a callable and get back the round trips and statements it caused.
class ReadCostTest : public testing::CountedSQLStorageTest {};

// Reads of one statement run alone on the server: no BEGIN, no ROLLBACK,
// one round trip. Reads that need a transaction (a cursor) keep it, in
// two round trips (BEGIN, DECLARE and the first page together; ROLLBACK).
TEST_F(ReadCostTest, ReadsOfOneStatementNeedNoTransaction) {
  const auto ctx = Context::Background();
  AccountStorage accounts(dbm_, log_);
  SessionStorage sessions(dbm_, log_);
  PasswordStorage passwords(dbm_, log_);
  ActorStorage actors(dbm_, log_);
  auto pipelines = NewPipelineStorage(dbm_, log_);
  auto processes = NewProcessStorage(dbm_, log_);
  auto logs = NewLogStorage(dbm_, log_);
  // Nothing is stored under this ID here, so the lookups measure the cost of a read that finds
  // nothing.
  const api::UUID id = api::MustUUIDFromString("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  struct Case {
    const char* name;
    std::function<void()> run;
    int64_t round_trips, statements, transactions;  // transactions: BEGIN and ROLLBACK each
  };
  // The numbers are round trips, statements and transactions. A row of 1, 2, 0 means that two
  // statements were sent together, while 3, 3, 0 means that each one waited for the answer to the
  // one before.
  const Case cases[] = {
      {"account by ID", [&] { accounts.Get(ctx, id); }, 1, 1, 0},
      {"account by name", [&] { accounts.GetByName(ctx, "nobody"); }, 1, 1, 0},
      {"account by API key", [&] { accounts.GetByAPIKey(ctx, "key"); }, 1, 1, 0},
      {"account list", [&] { accounts.List(ctx); }, 1, 1, 0},
      {"session", [&] { (void)sessions.Get(ctx, "token"); }, 1, 1, 0},
      {"session list", [&] { (void)sessions.List(ctx); }, 1, 1, 0},
      {"password check", [&] { passwords.Verify(ctx, id, "secret"); }, 1, 1, 0},
      {"actor by ID", [&] { actors.Get(ctx, id); }, 1, 1, 0},
      {"actor by name", [&] { actors.GetByName(ctx, "nobody"); }, 1, 1, 0},
      {"actors of a role", [&] { actors.ListRole(ctx, vesk::Actor_Kind_WORKER, "echo"); }, 1, 1, 0},
      // The pipelines and their nodes together.
      {"pipeline", [&] { pipelines->Load(ctx, id); }, 1, 2, 0},
      {"active pipelines", [&] { pipelines->LoadActivePipeline(ctx); }, 1, 2, 0},
      {"pipeline query", [&] { pipelines->Query(ctx, "name", "", true); }, 1, 2, 0},
      {"processes", [&] { processes->Query(ctx, vesk::ProcessFilter::default_instance()); }, 1, 1, 0},
      {"process summary", [&] { (void)processes->QuerySummary(ctx, vesk::ProcessFilter::default_instance()); }, 1,
       1, 0},
      {"processes of envelopes", [&] { processes->FindProcessForEnvelope(ctx, {id}); }, 1, 1, 0},
      {"post-mortem processes", [&] { processes->QueryPostMortem(ctx, vesk::ERROR, {}); }, 1, 1, 0},
      {"post-mortem records", [&] { processes->QueryPostMortemRecords(ctx, vesk::ERROR, {}); }, 1, 1, 0},
      {"post-mortem state",
       [&] { EXPECT_THROW(processes->GetPostMortemState(ctx, id), utils::Exception); }, 1, 1, 0},
      // Estimate, then (a small table) count, then size.
      {"log statistics", [&] { (void)logs->Stat(ctx); }, 3, 3, 0},
      // A few entries: one statement; more than 500 go through a cursor.
      {"log entries", [&] { logs->GetProcessMessages(ctx, id, vesk::NOTICE); }, 1, 1, 0},
      {"process state", [&] { processes->GetState(ctx, id); }, 1, 1, 0},
      {"process log", [&] { processes->GetProcessLogEntries(ctx, id); }, 1, 1, 0},
  };
  accounts.List(ctx);  // the session is open before counting
  for (const auto& c : cases) {
    auto cost = Measure(c.run);
    EXPECT_EQ(cost.round_trips, c.round_trips) << c.name;
    // Checked apart from the round trips, because a batch hides extra statements from that count.
    EXPECT_EQ(cost.Statements(), c.statements) << c.name;
    EXPECT_EQ(cost.Calls("BEGIN") + cost.Calls("ROLLBACK"), c.transactions) << c.name;
    EXPECT_EQ(cost.Calls("BEGIN"), cost.Calls("ROLLBACK")) << c.name;
  }
}

// A read of an envelope: its events, its items' sizes and the data of the
// first items in one statement. Only data past that (about 4 MiB, or the
// reader's budget) costs a statement more per few megabytes.
TEST_F(ReadCostTest, AnEnvelopeIsReadInOneStatementWhenItsItemsAreSmall) {
  const auto ctx = Context::Background();
  EnvelopeStorage envelopes(dbm_, log_);
  // The sizes are in bytes. A budget of 0 sets no limit of the reader's own: both cases that use
  // it expect all their items.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // of the items of one event
    int64_t budget;
    int64_t statements;
    size_t items;  // delivered
  };
  // With a budget of 7000, two items of 3000 make 6000 and fit, and a third would make 9000, so 2
  // are delivered. The item of 50000 exceeds its budget of 1000 and is still delivered, alone, so
  // a reader gets ahead even with a small budget; fetching it takes the second statement. Two
  // items of 3 << 20 are 6 MiB together, past the 4 MiB of the first statement, so a second brings
  // the rest.
  const Case cases[] = {
      {"three small items", {10, 2000, 0}, 0, 1, 3},
      {"small items under a budget", {3000, 3000, 3000}, 7000, 1, 2},
      {"an item past the budget goes alone, fetched", {50000, 10}, 1000, 2, 1},
      {"beyond 4 MiB, pages", {3 << 20, 3 << 20, 10}, 0, 2, 3},
  };
  uint32_t n = 0;
  for (const auto& c : cases) {
    // The running number gives each case its own envelope, since all of them are stored in the
    // same tables.
    const api::UUID id = testing::SampleUUID(++n, 0xE1);
    const std::vector<testing::SampleEvent> events{{testing::SampleUUID(n, 0xE2), "t", testing::SampleItems(c.sizes, 'a')}};
    for (const auto& f : testing::CutEnvelope(id, events, 8 << 20)) {
      ASSERT_FALSE(envelopes.StoreEnvelope(ctx, f).Err) << c.name;
    }
    // Declared outside the callable, so the result can be checked after the measurement. The
    // envelope is stored before it, which keeps the writes out of the cost.
    storage::ReadEnvelopeResult r;
    auto cost = Measure([&] { r = envelopes.ReadEnvelope(ctx, id, storage::EnvelopeReadPos::StartPos(), c.budget); });
    ASSERT_FALSE(r.Err) << c.name << ": " << r.Err.message();
    EXPECT_EQ(cost.Statements(), c.statements) << c.name;
    // As many round trips as statements: nothing is batched here, and no BEGIN or ROLLBACK is
    // added.
    EXPECT_EQ(cost.round_trips, c.statements) << c.name;
    ASSERT_EQ(r.Fragment->events_size(), 1) << c.name;
    // Has to hold before the loop below, which indexes the delivered items up to this count.
    ASSERT_EQ(static_cast<size_t>(r.Fragment->events(0).items_size()), c.items) << c.name;
    for (size_t i = 0; i < c.items; ++i) EXPECT_EQ(r.Fragment->events(0).items(i), events[0].items[i]) << c.name;
  }
}

// The counterpart of BeginFailureIsLoggedAndRaised for reads without a transaction: callers must
// be able to recognise an unreachable database in the same way.
TEST_F(ReadCostTest, AReadOnAnUnreachableDatabaseSaysSo) {
  // Nothing listens on port 1 of loopback.
  auto down = sqlmodel::NewDbMap("postgres", "host=127.0.0.1 port=1 connect_timeout=2", 1, 0, nullptr);
  ASSERT_TRUE(down.ok());
  try {
    MustRead(Context::Background(), *down.value(), log_);
    ADD_FAILURE() << "no exception";
  } catch (const utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(storage::ErrDatabaseUnreachable)) << e.error().message();
  }
  // Counted at this point, before the storage's attempt below can add a line.
  EXPECT_EQ(LinesWithMessage("Cannot start a transaction").size(), 1u);
  // Through a storage, as client admission meets it.
  SessionStorage sessions(down.value(), log_);
  // The error has to come through the storage with its identity intact, and not as a session that
  // was not found.
  try {
    (void)sessions.Get(Context::Background(), "token");
    ADD_FAILURE() << "no exception";
  } catch (const utils::Exception& e) {
    EXPECT_TRUE(e.error().Is(storage::ErrDatabaseUnreachable)) << e.error().message();
  }
}

class TableSizeTest : public testing::SQLStorageTest {
 protected:
  // Leaves exactly n rows in ts and returns once the statistics show that number. TableSize
  // estimates from them, so a count made too early would see the figure of an earlier fill.
  void Fill(int n) {
    dbm_->db().Exec(Context::Background(), "DELETE FROM ts");
    dbm_->db().Exec(Context::Background(), "INSERT INTO ts SELECT generate_series(1, $1)", n);
    // The statistics reach pg_stat_all_tables when the session flushes.
    dbm_->db().Exec(Context::Background(), "SELECT pg_stat_force_next_flush()");
    // At most 100 tries with a pause of 50 ms, so about 5 seconds of waiting before the test is
    // failed.
    for (int i = 0; i < 100; ++i) {
      auto c = dbm_->db().Exec(Context::Background(),
                               "SELECT n_live_tup FROM pg_stat_all_tables WHERE relname = 'ts'");
      // The view may have no row for the table yet, so emptiness is tested before the first cell
      // is read.
      if (!c.empty() && c[0][0].as<int64_t>() == n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The function forces the next flush only, so every pass asks again.
      dbm_->db().Exec(Context::Background(), "SELECT pg_stat_force_next_flush()");
    }
    // FAIL returns from this helper alone; the calling test goes on with its own checks.
    FAIL() << "statistics never showed " << n << " rows";
  }
  // Opens a transaction for each call and rolls it back on return. PostgreSQL may keep statistics
  // it has read until the transaction ends, so reusing one could show old figures.
  uint64_t Count(TableSize& ts) {
    auto tx = RawSQLMustBeginContext(Context::Background(), *dbm_, log_);
    uint64_t n = 0;
    auto err = ts.Count(tx, &n);
    EXPECT_FALSE(err) << err.message();
    return n;
  }
};

// Walks the count down below the band, up through it and out at the top. Since estimate and exact
// count agree after Fill, the numbers alone do not show which method ran; fast() does.
TEST_F(TableSizeTest, SwitchesBetweenEstimateAndCount) {
  dbm_->db().Exec(Context::Background(), "CREATE TABLE ts (x int)");
  // Thresholds scaled down: estimate below 10 counts, count above 12 estimates.
  TableSize ts("ts", {10, 12});
  Fill(20);
  EXPECT_EQ(Count(ts), 20u);
  EXPECT_TRUE(ts.fast());  // a large estimate stays an estimate

  Fill(5);  // an estimate below 10 switches to counting in the same call
  EXPECT_EQ(Count(ts), 5u);
  EXPECT_FALSE(ts.fast());

  Fill(11);  // inside the band the count stays exact
  EXPECT_EQ(Count(ts), 11u);
  EXPECT_FALSE(ts.fast());
  // The upper limit itself still counts as inside the band: 12 is not above 12.
  Fill(12);
  EXPECT_EQ(Count(ts), 12u);
  EXPECT_FALSE(ts.fast());

  Fill(13);  // one above: the next call estimates
  EXPECT_EQ(Count(ts), 13u);
  // The 13 was still counted exactly; the switch was set afterwards, for the call that follows.
  EXPECT_TRUE(ts.fast());

  // Copies share the switch.
  TableSize copy = ts;
  // The switch is on estimating at this point. The copy finds 3, below 10, and turns it off, which
  // the original must then see.
  Fill(3);
  EXPECT_EQ(Count(copy), 3u);
  EXPECT_FALSE(ts.fast());

  auto tx = MustBeginContext(Context::Background(), *dbm_, log_);
  uint64_t n = 0, size = 0;
  // Takes the sqldb transaction inside the wrapper, which is the form the Engine methods accept.
  ASSERT_FALSE(ts.CountSizeEngine(tx.tx(), &n, &size));
  EXPECT_EQ(n, 3u);
  // The size depends on how the server lays out its pages, so only being above zero is checked.
  EXPECT_GT(size, 0u);
}

TEST_F(TableSizeTest, DefaultsAndFailures) {
  dbm_->db().Exec(Context::Background(), "CREATE TABLE ts (x int)");
  // With the default limits the estimate of 10 is far below 1000000, so the first call already
  // changes to counting.
  TableSize ts("ts");
  Fill(10);
  EXPECT_EQ(Count(ts), 10u);  // exact at once: far below a million
  EXPECT_FALSE(ts.fast());

  // A table the statistics do not know: the failure is returned.
  TableSize none("no_such_table");
  auto tx = RawSQLMustBeginContext(Context::Background(), *dbm_, log_);
  uint64_t n = 0;
  auto err = none.Count(tx, &n);
  // Count hands the missing statistics row back as an error; it is not raised, so no catch is
  // needed here.
  EXPECT_TRUE(err.Is(sqlmodel::ErrNoRows)) << err.message();
  // The failed call leaves the switch where it started, on the estimate.
  EXPECT_TRUE(none.fast());
}

}  // namespace
}  // namespace vesk::sqlstorage
