/*
 * Checks the script source on its own and the migrator against a PostgreSQL database. The source
 * tests walk and look up scripts without a database. The others open a DB, build a Migrator over
 * the compiled-in scripts or a hand-written set, run it, and then read the catalogue, the rows and
 * the version to see what happened. Tests of data changes work in stages: upgrade to an older
 * version, insert rows in that version's layout, then run a second Migrator over the full set.
 */
#include "migration/migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "storage/sql/db/db.h"
#include "testutils/pg/pg.h"

namespace vesk::migration {
namespace {

using namespace std::chrono_literals;
using utils::Context;

// Takes the version from the first four characters, so it relies on zero-padded four-digit
// prefixes: "0024_..." gives 24 and passes for last = 24. std::stoull throws if those characters
// do not start with a number. Down scripts pass the same test as up scripts, which DownOneStep
// needs.
std::vector<std::pair<std::string, std::string>> EmbeddedUpTo(uint64_t last) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    std::string name = detail::kEmbeddedFiles[i].name;
    if (std::stoull(name.substr(0, 4)) <= last) out.emplace_back(name, detail::kEmbeddedFiles[i].content);
  }
  return out;
}

TEST(SourceTest, EmbeddedScripts) {
  auto src = Source::Embedded();
  ASSERT_TRUE(src.ok()) << src.error().message();
  // Two different counts: 28 versions with one up script each, plus down scripts for versions 2, 3
  // and 5, make 31 files. A new script changes these numbers and the 28s further down.
  EXPECT_EQ(detail::kEmbeddedFileCount, 31u);
  EXPECT_EQ(src->Newest(), 28u);
  // First, then Next until there is none: every version 1..28 in order.
  std::vector<uint64_t> walked;
  auto v = src->First();
  // The loop ends on the first error of any kind, so the check after it is what tells a normal end
  // of the list from another failure.
  while (v.ok()) {
    walked.push_back(v.value());
    v = src->Next(v.value());
  }
  EXPECT_TRUE(v.error().Is(ErrNoMoreVersions));
  ASSERT_EQ(walked.size(), 28u);
  for (uint64_t i = 0; i < 28; ++i) {
    EXPECT_EQ(walked[i], i + 1);
    EXPECT_NE(src->Find(i + 1, Direction::kUp), nullptr) << i + 1;
    bool has_down = i + 1 == 2 || i + 1 == 3 || i + 1 == 5;
    EXPECT_EQ(src->Find(i + 1, Direction::kDown) != nullptr, has_down) << i + 1;
  }
  EXPECT_EQ(src->Find(1, Direction::kUp)->title, "initial_database");
  EXPECT_EQ(src->Find(5, Direction::kDown)->sql, "");
}

TEST(SourceTest, FileNames) {
  struct Case {
    const char* name;
    bool ok;
    uint64_t version;
    Direction dir;
  };
  // The accepted names show that leading zeros, underscores in the title and a missing title are
  // fine. The refused ones lack a direction, have no digits before the underscore, or have other
  // characters after the digits.
  const Case cases[] = {
      {"0001_initial.up.sql", true, 1, Direction::kUp},
      {"0042_a_b_c.down.sql", true, 42, Direction::kDown},
      {"7.up.sql", true, 7, Direction::kUp},
      {"0001_initial.sql", false, 0, Direction::kUp},
      {"abc_initial.up.sql", false, 0, Direction::kUp},
      {"_x.up.sql", false, 0, Direction::kUp},
      {"12x_y.up.sql", false, 0, Direction::kUp},
  };
  for (const auto& c : cases) {
    auto src = Source::FromFiles({{c.name, "SELECT 1;"}});
    EXPECT_EQ(src.ok(), c.ok) << c.name;
    // Find is called just when parsing succeeded as expected; after a mismatch src may hold an
    // error and no Source.
    if (src.ok() && c.ok) {
      EXPECT_NE(src->Find(c.version, c.dir), nullptr) << c.name;
    }
  }
  // The titles differ, but version 1 and direction up are the same, and that pair must be unique.
  EXPECT_FALSE(Source::FromFiles({{"0001_a.up.sql", ""}, {"0001_b.up.sql", ""}}).ok());
  // No files at all is a valid source, not an error: First reports the end of the list at once and
  // Newest falls back to 0.
  auto empty = Source::FromFiles({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->First().error().Is(ErrNoMoreVersions));
  EXPECT_EQ(empty->Newest(), 0u);
}

// Gives each test its connections and runners. The tests expect to begin with no migration
// applied, since several compare the complete list of public tables with a fixed set.
class MigrationTest : public testutils::PgTest {
 protected:
  // Without pgcrypto, so that migrations 8 and 10 install it.
  testutils::TestDatabase::Options DatabaseOptions() const override { return {.pgcrypto = false}; }

  // Checks with EXPECT because ASSERT returns without a value and so does not compile in a
  // function that returns one. The default limit of two connections matters to
  // UTCTimesUseTheSessionZone, which holds one while it queries through the pool.
  std::shared_ptr<sqldb::DB> Open(int max_open = 2) {
    auto db = sqldb::NewDB("postgres", Dsn(), max_open, 0, nullptr);
    EXPECT_TRUE(db.ok());
    return db.value();
  }
  // With no source given, New works on the compiled-in scripts, which is why runs of these runners
  // end at version 28.
  std::unique_ptr<Migrator> Runner(const std::shared_ptr<sqldb::DB>& db, Options opts = {}) {
    auto m = New(db, opts);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::move(m).value();
  }
  // Takes the Source by value and moves it on, so a caller that passes std::move(src).value() must
  // not use src afterwards.
  std::unique_ptr<Migrator> Runner(const std::shared_ptr<sqldb::DB>& db, Source src, Options opts = {}) {
    auto m = New(db, std::move(src), opts);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return std::move(m).value();
  }
  // Collects the first column of each row. A set makes the comparison independent of row order,
  // but it also hides duplicate names.
  std::set<std::string> Names(sqldb::DB& db, const std::string& sql) {
    std::set<std::string> out;
    for (const auto& row : db.Exec(Context::Background(), sql)) out.insert(row[0].as<std::string>());
    return out;
  }
};

TEST_F(MigrationTest, EmptyDatabaseToNewest) {
  auto db = Open();
  std::vector<std::string> log;
  // The callback keeps a reference to log, so log is declared before m and outlives it.
  auto m = Runner(db, Options{.log = [&](std::string_view l) { log.emplace_back(l); }});
  // Set-up made the version table; no version yet.
  auto v = m->Version(Context::Background());
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ErrNilVersion));

  // Up returns an Error that converts to true when something went wrong, so ASSERT_FALSE means
  // success here and in the other tests.
  ASSERT_FALSE(m->Up(Context::Background())) << "first run";
  // One line is logged for each applied script: 28 up scripts, and none for the three down
  // scripts.
  EXPECT_EQ(log.size(), 28u);
  v = m->Version(Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->version, 28u);
  EXPECT_FALSE(v->dirty);
  // The version table holds one row with the current version, not a history with a row for each
  // script.
  EXPECT_EQ(db->Exec(Context::Background(), "SELECT count(*) FROM schema_migrations")[0][0].as<int>(), 1);

  // The comparison is exact in both directions: a script that adds, drops or renames a public
  // table needs a change here as well.
  const std::set<std::string> tables = {
      "account",       "account_session",   "actor",         "envelope", "envelope_storage",
      "envelope_storage_data", "event",     "graph_node",    "item",     "job",
      "log_entry",     "passwords",         "pipeline",      "process",  "process_log_entry",
      "process_state", "route",             "route_target",  "schema_migrations"};
  EXPECT_EQ(Names(*db, "SELECT tablename FROM pg_tables WHERE schemaname = 'public'"), tables);

  // Names such as graph_pkey, u_graph_name_version and graph_node_graph_id_fkey have outlived the
  // table name graph, which is pipeline from version 3 on. PostgreSQL keeps constraint names when
  // a table is renamed, so a script that drops one must use the old name.
  const std::set<std::string> constraints = {
      "account_pkey", "u_account_name", "actor_pkey", "u_actor_name", "actor_account_id_fkey", "envelope_pkey",
      "event_pkey", "u_event_envelope_id_event_id", "event_envelope_id_fkey", "item_pkey", "item_event_id_fkey",
      "job_pkey", "u_job_process_id_actor_id_node_id", "log_entry_pkey", "graph_pkey", "u_graph_name_version",
      "graph_node_pkey", "u_graph_node_graph_id_node_id", "graph_node_graph_id_fkey", "process_pkey",
      "process_trigger_emitter_id_fkey", "process_log_entry_pkey", "process_log_entry_process_id_fkey",
      "process_state_pkey", "process_state_process_id_fkey", "route_pkey", "u_route_process_id_source_envelope_id",
      "route_process_id_fkey", "route_target_pkey", "u_route_target_route_id_actor_id_node_id_input",
      "route_target_route_id_fkey", "route_target_actor_id_fkey", "passwords_pkey", "account_session_pkey",
      "envelope_storage_pkey", "schema_migrations_pkey"};
  EXPECT_EQ(Names(*db,
                  "SELECT conname FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
                  "WHERE n.nspname = 'public'"),
            constraints);

  // The query leaves out indexes that share their name with a constraint, as those behind primary
  // keys and unique constraints do. That envelope_storage_data_pkey is listed here means no
  // constraint of that name exists, although it ends in _pkey.
  const std::set<std::string> plain_indexes = {
      "i_event_id_index_", "i_envelope_id_actor_id", "i_process_id_level", "process__created_at__idx",
      "process__pipeline_id__idx", "process__trigger_emitter_id__idx", "process__trigger_envelope_id__idx",
      "process_log_entry__process_id__idx", "process_log_entry__log_processed__idx",
      "process_state__process_id__idx", "process_state__status__idx", "process_state__status_changed__idx",
      "route__process_id__idx", "route_envelope_id_idx", "account_session_valid_until",
      "envelope_storage_envelope_id", "envelope_storage_data_pkey", "envelope_storage_data_findex",
      "job__pending_actor_id__idx", "job__running_envelope_ids__idx", "envelope_storage_data_read_pos",
      "envelope__receiving_updated_at__idx", "envelope_storage__receiving_updated_at__idx"};
  EXPECT_EQ(Names(*db,
                  "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname NOT IN "
                  "(SELECT conname FROM pg_constraint)"),
            plain_indexes);

  // The settings are part of the filter, so a sequence with another cache size, step or start
  // value drops out of the result and makes the sets differ.
  EXPECT_EQ(Names(*db, "SELECT sequencename FROM pg_sequences WHERE schemaname = 'public' AND cache_size = 1 "
                       "AND increment_by = 1 AND start_value = 1"),
            (std::set<std::string>{"event_id_seq", "graph_node_id_seq", "item_id_seq", "job_id_seq",
                                   "log_entry_id_seq", "process_log_entry_id_seq", "route_id_seq",
                                   "route_target_id_seq", "envelope_storage_id_seq"}));
  EXPECT_EQ(Names(*db, "SELECT extname FROM pg_extension WHERE extname = 'pgcrypto'").size(), 1u);

  // Column details that later migrations changed.
  auto cols = db->Exec(Context::Background(),
                       "SELECT table_name || '.' || column_name || ':' || data_type || ':' || is_nullable || ':' || "
                       "coalesce(column_default, '') FROM information_schema.columns WHERE table_schema = 'public' "
                       "AND (table_name, column_name) IN (('actor','config'), ('log_entry','text'), "
                       "('job','envelope_ids'), ('graph_node','pipeline_id'), ('account','description'), "
                       "('process_state','result_acked'), ('envelope_storage','validator'), ('graph_node','position'), "
                       "('event','validator'), ('envelope_storage_data','read_pos')) ORDER BY 1");
  std::vector<std::string> got;
  for (const auto& r : cols) got.push_back(r[0].as<std::string>());
  // Each entry reads table.column:type:nullable:default, and nothing after the last colon means no
  // default, as in "actor.config:text:NO:". Unlike the sets above, this compares order too, which
  // the ORDER BY fixes.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "account.description:character varying:NO:''::character varying",
                     "actor.config:text:NO:",
                     "envelope_storage.validator:json:YES:",
                     "envelope_storage_data.read_pos:bytea:YES:",
                     "event.validator:text:NO:",
                     "graph_node.pipeline_id:uuid:NO:",
                     "graph_node.position:integer:NO:0",
                     "job.envelope_ids:ARRAY:NO:'{}'::uuid[]",
                     "log_entry.text:bytea:NO:",
                     "process_state.result_acked:boolean:NO:false",
                 }));

  // A second run applies nothing.
  log.clear();
  // Having nothing to apply is reported as ErrNoChange and not as success, so callers have to tell
  // it apart from a real failure.
  EXPECT_TRUE(m->Up(Context::Background()).Is(ErrNoChange));
  EXPECT_TRUE(log.empty());
  // A new Migrator reaches the same answer, which shows that the state is read from the database
  // and not remembered by the first runner.
  auto again = Runner(db);
  EXPECT_TRUE(again->Up(Context::Background()).Is(ErrNoChange));
}

TEST_F(MigrationTest, ConcurrentRunnersSerialise) {
  auto db1 = Open();
  auto db2 = Open();
  // Both runners are built before either thread starts, so the set-up of the version table happens
  // one after the other and just the Up calls compete.
  auto m1 = Runner(db1);
  auto m2 = Runner(db2);
  utils::Error e1, e2;
  // Each thread writes its own error variable, and both are read after the joins, so they need no
  // lock.
  std::thread t1([&] { e1 = m1->Up(Context::Background()); });
  std::thread t2([&] { e2 = m2->Up(Context::Background()); });
  t1.join();
  t2.join();
  // One applied everything, the other waited and then found nothing to do.
  EXPECT_TRUE((!e1 && e2.Is(ErrNoChange)) || (!e2 && e1.Is(ErrNoChange))) << e1.message() << " / " << e2.message();
  auto v = m1->Version(Context::Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 28u);
  EXPECT_FALSE(v->dirty);
}

TEST_F(MigrationTest, LockTimeoutChangesNothing) {
  auto db = Open();
  // A slow first script holds the lock while a second runner gives up.
  auto slow = Source::FromFiles({{"0001_slow.up.sql", "CREATE TABLE slow (x int); SELECT pg_sleep(1.5);"}});
  ASSERT_TRUE(slow.ok());
  auto m1 = Runner(db, std::move(slow).value());
  // This runner carries the compiled-in scripts, not the slow one. Had it got the lock, the
  // version would have moved past 1, so the version check at the end can tell.
  auto m2 = Runner(Open(), Options{.lock_timeout = 200ms, .log = {}});
  utils::Error e1;
  std::thread t1([&] { e1 = m1->Up(Context::Background()); });
  // Gives the first runner time to take the lock. The second then starts at about 0.3 s and gives
  // up at about 0.5 s, well before the script ends at about 1.5 s.
  std::this_thread::sleep_for(300ms);
  auto start = std::chrono::steady_clock::now();
  utils::Error e2 = m2->Up(Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  t1.join();
  EXPECT_FALSE(e1) << e1.message();
  EXPECT_TRUE(e2.Is(ErrLockTimeout)) << e2.message();
  EXPECT_EQ(e2.message(), "timeout: can't acquire database lock");
  // Waiting for the lock to come free would take about 1.2 s (1.5 less 0.3), while the timeout is
  // 0.2 s. The limit of 1 s lies between the two and leaves room for a slow machine.
  EXPECT_LT(took, 1s);
  auto v = m2->Version(Context::Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 1u);  // the second runner applied nothing
}

TEST_F(MigrationTest, FailedScriptLeavesVersionDirty) {
  auto db = Open();
  auto src = Source::FromFiles({
      {"0001_ok.up.sql", "CREATE TABLE first (x int);"},
      {"0002_broken.up.sql", "CREATE TABLE second (x int);\nINSERT INTO second VALUES (1);\nSELEC 1;\n"},
      {"0003_never.up.sql", "CREATE TABLE third (x int);"},
  });
  ASSERT_TRUE(src.ok());
  auto m = Runner(db, std::move(src).value());
  utils::Error err = m->Up(Context::Background());
  ASSERT_TRUE(err);
  // rfind with position 0 can match just at the start, so this is a prefix test: the message must
  // open with the script's name, followed by the server's error.
  EXPECT_EQ(err.message().rfind("migration failed in 0002_broken.up.sql: syntax error", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("syntax error at or near \"SELEC\""), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("LINE 3"), std::string::npos) << err.message();  // position of the statement
  EXPECT_NE(err.message().find("0002_broken.up.sql"), std::string::npos) << err.message();
  // 42601 is PostgreSQL's SQLSTATE for a syntax error. It must survive the wrapping in the
  // "migration failed" message, so that callers can still act on the code.
  EXPECT_EQ(sqldb::SQLState(err), "42601");

  // The dirty mark for version 2 is still there although the script's own changes are gone, so it
  // cannot be part of the transaction that was rolled back.
  auto v = m->Version(Context::Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 2u);
  EXPECT_TRUE(v->dirty);
  // The whole script was rolled back; the one before it stays.
  EXPECT_EQ(Names(*db, "SELECT tablename FROM pg_tables WHERE schemaname = 'public'"),
            (std::set<std::string>{"first", "schema_migrations"}));

  // Later runs stop at the dirty row until it is repaired.
  err = m->Up(Context::Background());
  EXPECT_EQ(err.message(), "Dirty database version 2. Fix and force version.");
  // The error also carries the version as a typed value, so callers need not parse the message.
  ASSERT_NE(err.As<ErrDirty>(), nullptr);
  EXPECT_EQ(err.As<ErrDirty>()->version, 2u);
  // 1 is the right number to force because script 2 was rolled back as a whole, which leaves the
  // schema as version 1 made it. Force records the version and clears the dirty mark.
  ASSERT_FALSE(m->Force(Context::Background(), 1));
  v = m->Version(Context::Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 1u);
  EXPECT_FALSE(v->dirty);
}

TEST_F(MigrationTest, CancelStopsBetweenScripts) {
  auto db = Open();
  auto src = Source::FromFiles({
      {"0001_slow.up.sql", "CREATE TABLE slow (x int); SELECT pg_sleep(0.4);"},
      {"0002_next.up.sql", "CREATE TABLE next (x int);"},
  });
  ASSERT_TRUE(src.ok());
  auto m = Runner(db, std::move(src).value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    // 100 ms falls inside the first script's sleep of 0.4 s, so the cancel arrives while that
    // script is running and before the second one is due.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  utils::Error err = m->Up(ctx);
  canceller.join();
  // The running script finished; the next one never started; nothing dirty.
  EXPECT_TRUE(err.Is(utils::ErrCanceled)) << err.message();
  EXPECT_EQ(err.message().rfind("migration stopped", 0), 0u) << err.message();
  // Uses a fresh context, as the one given to Up stays cancelled.
  auto v = m->Version(Context::Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 1u);
  EXPECT_FALSE(v->dirty);
  // The lock was released: the next run finishes the work.
  EXPECT_FALSE(m->Up(Context::Background()));
}

TEST_F(MigrationTest, DataMigrationsOfOldRows) {
  auto db = Open();
  // Stops at version 1 so that the inserts below can use the tables as the first script made them.
  auto old = Source::FromFiles(EmbeddedUpTo(1));
  ASSERT_TRUE(old.ok());
  ASSERT_FALSE(Runner(db, std::move(old).value())->Up(Context::Background()));
  auto ctx = Context::Background();
  db->Exec(ctx,
           "INSERT INTO account (type, csr, cert, id, name, status, api_key, created_at) VALUES "
           "('ACTOR', 'csr-a', '', '11111111-1111-4111-8111-111111111111', 'a', 'ENABLED', 'k1', now()), "
           "('ACTOR', 'csr-b', '', '22222222-2222-4222-8222-222222222222', 'b', 'PENDING', 'k2', now())");
  db->Exec(ctx, "INSERT INTO log_entry (node_id, time, level, text) VALUES ('', now(), '0', 'abc')");

  // This second runner has the full set of scripts and carries on from the version stored by the
  // first.
  auto m = Runner(db);
  ASSERT_FALSE(m->Up(ctx));
  // Ordered by name, so rows[0] is the enabled account a and rows[1] the pending account b. The
  // inserts did not set csr_origin or description; their values come from the schema or its
  // scripts.
  auto rows = db->Exec(ctx, "SELECT name, csr, csr_origin, description FROM account ORDER BY name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].as<std::string>(), "");  // enabled: signing request cleared
  EXPECT_EQ(rows[1][1].as<std::string>(), "csr-b");
  EXPECT_EQ(rows[0][2].as<std::string>(), "ANONYMOUS");
  EXPECT_EQ(rows[1][3].as<std::string>(), "");
  rows = db->Exec(ctx, "SELECT text FROM log_entry");
  // The upgrade keeps the text in quoted form: the three characters abc become five bytes, both
  // single quotes included.
  EXPECT_EQ(sqldb::ReadBytes(rows[0][0]), "'abc'");
}

TEST_F(MigrationTest, NodePositionsOfStoredPipelinesFollowTheirIds) {
  auto db = Open();
  // Stops at 24, before graph_node has a position, so that the upgrade has to work out the
  // positions of rows that already exist.
  ASSERT_FALSE(Runner(db, Source::FromFiles(EmbeddedUpTo(24)).value())->Up(Context::Background()));
  auto ctx = Context::Background();
  const char* p1 = "33333333-3333-4333-8333-333333333333";
  const char* p2 = "66666666-6666-4666-8666-666666666666";
  // Each pipeline uses its id as its name too, which keeps the two apart under the unique
  // constraint on name and version.
  for (const char* p : {p1, p2}) {
    db->Exec(ctx, "INSERT INTO pipeline (created_at, name, version, status, edges, id) VALUES (now(), $1, '1', "
                  "'DRAFT', '', $2)", p, p);
  }
  // Written interleaved: each pipeline's positions count from 0 in id order.
  for (const auto& [p, node] : std::vector<std::pair<const char*, const char*>>{
           {p1, "z"}, {p2, "b"}, {p1, "a"}, {p2, "a"}, {p1, "m"}}) {
    // The id is left to the sequence, so it follows the order of insertion: z, a, m get ids 1, 3,
    // 5 in the first pipeline and b, a get 2, 4 in the second.
    db->Exec(ctx,
             "INSERT INTO graph_node (role_broadcast, source_match_event_types, outputs, pipeline_id, roles, type, "
             "actor_ids, actors, inputs, node_id) VALUES (false, '', '', $1, '', 'worker', '', '', '', $2)",
             p, node);
  }
  ASSERT_FALSE(Runner(db)->Up(ctx));
  auto rows = db->Exec(ctx, "SELECT pipeline_id::text || ':' || string_agg(node_id || position, ',' ORDER BY id) "
                            "FROM graph_node GROUP BY pipeline_id ORDER BY 1");
  ASSERT_EQ(rows.size(), 2u);
  // Ids 1, 3, 5 become positions 0, 1, 2, so gaps left by the other pipeline do not count.
  // Numbering by node name would have given a0,m1,z2 instead.
  EXPECT_EQ(rows[0][0].as<std::string>(), std::string(p1) + ":z0,a1,m2");
  EXPECT_EQ(rows[1][0].as<std::string>(), std::string(p2) + ":b0,a1");
}

// Fragments stored at version 24 keep no start position: they are read by
// replay, so the upgrade leaves them NULL and touches nothing else.
TEST_F(MigrationTest, FragmentRowsOfVersion24KeepNoPosition) {
  auto db = Open();
  ASSERT_FALSE(Runner(db, Source::FromFiles(EmbeddedUpTo(24)).value())->Up(Context::Background()));
  auto ctx = Context::Background();
  const char* env = "55555555-5555-4555-8555-555555555555";
  // The doubled backslash is for C++; PostgreSQL sees '\x0102', a bytea of two bytes, which is the
  // length checked at the end.
  db->Exec(ctx,
           "INSERT INTO envelope_storage_data (envelope_id, fragment_id, findex, data) "
           "VALUES ($1, repeat('a', 64), 1, '\\x0102')",
           env);
  auto m = Runner(db);
  ASSERT_FALSE(m->Up(ctx));
  EXPECT_EQ(m->Version(ctx)->version, 28u);
  auto rows = db->Exec(ctx, "SELECT findex, read_pos IS NULL, length(data) FROM envelope_storage_data");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as<int>(), 1);
  EXPECT_TRUE(rows[0][1].as<bool>());
  EXPECT_EQ(rows[0][2].as<int>(), 2);
}

// A process state stored without a time of change (year 1) takes the
// creation time of its process; other times stay.
TEST_F(MigrationTest, StatusTimesOfYearOneTakeTheCreationTime) {
  auto db = Open();
  // Stops at 25 so that the rows below are in place before the script that corrects their times
  // runs.
  ASSERT_FALSE(Runner(db, Source::FromFiles(EmbeddedUpTo(25)).value())->Up(Context::Background()));
  auto ctx = Context::Background();
  const char* refused = "66666666-6666-4666-8666-666666666666";
  const char* ran = "77777777-7777-4777-8777-777777777777";
  const char* emitter = "88888888-8888-4888-8888-888888888888";
  // The processes below name this actor as their trigger emitter, and a foreign key requires it to
  // exist.
  db->Exec(ctx,
           "INSERT INTO actor (unresponsive, id, name, role, status, online, created_at, account_id, kind, "
           "last_seen, config) VALUES (false, $1, 'em', '', 'ENABLED', false, now(), NULL, 'EMITTER', now(), '')",
           emitter);
  for (const char* id : {refused, ran}) {
    db->Exec(ctx,
             "INSERT INTO process (id, trigger_emitter_id, trigger_envelope_id, created_at, updated_at, pipeline_id, "
             "source_node_id, source_slot_id) VALUES ($1, $2, $1, '2026-03-04 05:06:07', '2026-03-04 05:06:07', "
             "'00000000-0000-0000-0000-000000000000', '', '')",
             id, emitter);
  }
  // $2 fills three time columns at once, but the test looks at status_changed alone, so it says
  // nothing about the other two.
  const char* state =
      "INSERT INTO process_state (process_id, status, status_changed, status_reason, node_states, "
      "node_states_changed, response, result_acked, pm_level, pm_status, pm_comment, pm_changed) "
      "VALUES ($1, 'ERROR', $2::timestamp, '', '{}', $2::timestamp, NULL, false, 'NOTICE', 'NEW', '', $2::timestamp)";
  db->Exec(ctx, state, refused, "0001-01-01 00:00:00");
  db->Exec(ctx, state, ran, "2026-03-05 00:00:00");
  ASSERT_FALSE(Runner(db)->Up(ctx));
  auto rows = db->Exec(ctx, "SELECT process_id::text, status_changed::text FROM process_state ORDER BY 1");
  ASSERT_EQ(rows.size(), 2u);
  // Sorted by process id, the refused process (6666...) comes first and has taken its created_at.
  // The other process was created at the same time but keeps its own later value.
  EXPECT_EQ(rows[0][1].as<std::string>(), "2026-03-04 05:06:07");
  EXPECT_EQ(rows[1][1].as<std::string>(), "2026-03-05 00:00:00");
}

TEST_F(MigrationTest, UTCTimesUseTheSessionZone) {
  auto db = Open();
  // Stops at 16 because script 17 is run by hand below, on a connection whose time zone the test
  // controls.
  ASSERT_FALSE(Runner(db, Source::FromFiles(EmbeddedUpTo(16)).value())->Up(Context::Background()));
  auto ctx = Context::Background();
  db->Exec(ctx,
           "INSERT INTO account (type, csr, cert, id, name, status, api_key, created_at, updated_at) VALUES "
           "('USER', '', '', '11111111-1111-4111-8111-111111111111', 'a', 'ENABLED', 'k', "
           "'2020-01-01 12:00:00', NULL)");
  db->Exec(ctx,
           "INSERT INTO account_session (token, account_id, valid_until) VALUES "
           "('t', '11111111-1111-4111-8111-111111111111', '2020-01-01 12:00:00')");
  // Script 17 on a session one hour east of UTC (no summer time).
  auto c = db->Acquire(ctx);
  ASSERT_TRUE(c.ok());
  // Zone names of the form Etc/GMT have their sign reversed, as in POSIX: GMT-1 is one hour ahead
  // of UTC.
  c->Exec("SET TIME ZONE 'Etc/GMT-1'");
  // The temporary Source lives until the end of this statement, so the sql it owns stays valid
  // during the call. A pointer kept from Find would dangle on the next line.
  c->ExecScript(Source::Embedded()->Find(17, Direction::kUp)->sql);
  // The setting lasts as long as the session, so it is put back for whoever uses this connection
  // next.
  c->Exec("SET TIME ZONE 'UTC'");
  auto rows = db->Exec(ctx,
                       "SELECT a.created_at::text, a.updated_at IS NULL, s.valid_until::text FROM account a, "
                       "account_session s");
  // 12:00 was taken as local time at UTC+1, which is 11:00 in UTC.
  EXPECT_EQ(rows[0][0].as<std::string>(), "2020-01-01 11:00:00");
  EXPECT_TRUE(rows[0][1].as<bool>());
  EXPECT_EQ(rows[0][2].as<std::string>(), "2020-01-01 12:00:00");  // not a listed column
}

TEST_F(MigrationTest, SchemaRelations) {
  auto db = Open();
  ASSERT_FALSE(Runner(db)->Up(Context::Background()));
  auto ctx = Context::Background();
  const char* acc = "11111111-1111-4111-8111-111111111111";
  const char* act = "22222222-2222-4222-8222-222222222222";
  const char* pip = "33333333-3333-4333-8333-333333333333";
  const char* pro = "44444444-4444-4444-8444-444444444444";
  const char* env = "55555555-5555-4555-8555-555555555555";
  // From here on rows go in parents first, because the foreign keys are checked on each insert:
  // account before actor, pipeline before graph_node, process before its state and routes.
  db->Exec(ctx,
           "INSERT INTO account (type, csr, cert, id, name, status, api_key, created_at) "
           "VALUES ('ACTOR', '', '', $1, 'acc', 'ENABLED', 'k', now())",
           acc);
  db->Exec(ctx,
           "INSERT INTO actor (unresponsive, id, name, role, status, online, created_at, account_id, kind, "
           "last_seen, config) VALUES (false, $1, 'em', '', 'ENABLED', false, now(), $2, 'EMITTER', now(), '')",
           act, acc);
  db->Exec(ctx,
           "INSERT INTO pipeline (created_at, name, version, status, edges, id) "
           "VALUES (now(), 'p', '1', 'DRAFT', '', $1)",
           pip);
  db->Exec(ctx,
           "INSERT INTO graph_node (role_broadcast, source_match_event_types, outputs, pipeline_id, roles, type, "
           "actor_ids, actors, inputs, node_id) VALUES (false, '', '', $1, '', 'worker', '', '', '', 'n')",
           pip);
  // The trigger envelope needs no envelope row.
  db->Exec(ctx,
           "INSERT INTO process (created_at, trigger_emitter_id, trigger_envelope_id, pipeline_id, source_node_id, "
           "source_slot_id, id) VALUES (now(), $1, $2, $3, 'n', 'default', $4)",
           act, env, pip, pro);
  db->Exec(ctx,
           "INSERT INTO process_state (process_id, status, status_reason, node_states_changed, pm_level, "
           "pm_comment, pm_changed, status_changed, node_states, pm_status) "
           "VALUES ($1, 'RUNNING', '', now(), '', '', now(), now(), '{}', 'DEFAULT')",
           pro);
  // The sequence assigns the route's id, so RETURNING hands it back for the route_target row.
  auto route = db->Exec(ctx, "INSERT INTO route (process_id, source, envelope_id) VALUES ($1, $2, $3) RETURNING id",
                        pro, R"({"NodeID":"n","Output":"default"})", env);
  db->Exec(ctx, "INSERT INTO route_target (route_id, actor_id, node_id, input) VALUES ($1, $2, 'n', 'default')",
           route[0][0].as<int64_t>(), act);
  db->Exec(ctx,
           "INSERT INTO job (status, process_id, actor_id, node_id, detached, envelope_ids) "
           "VALUES ('PENDING', $1, $2, 'n', false, $3::uuid[])",
           pro, act, std::vector<std::string>{env});

  // True just when the delete fails with a foreign key violation. A delete that goes through, or
  // fails with another SQLSTATE, gives false and fails the test.
  auto refused = [&](const std::string& sql, const char* id) {
    try {
      db->Exec(ctx, sql, id);
      return false;
    } catch (const utils::Exception& e) {
      return sqldb::SQLState(e.error()) == sqldb::kForeignKeyViolation;
    }
  };
  // Has to run while the process exists: process and route_target refer to the actor. The pipeline
  // is held by its graph_node row, since process has no foreign key to pipeline.
  EXPECT_TRUE(refused("DELETE FROM actor WHERE id = $1", act));
  EXPECT_TRUE(refused("DELETE FROM pipeline WHERE id = $1", pip));

  // One delete clears three more tables: process_state and route hang on the process, and
  // route_target goes with its route. The job table has no foreign key to process, so its row is
  // left.
  db->Exec(ctx, "DELETE FROM process WHERE id = $1", pro);
  // A table name cannot be a bound parameter, so it is joined into the text; the arguments are
  // fixed names from this test.
  auto count = [&](const char* table) {
    return db->Exec(ctx, std::string("SELECT count(*) FROM ") + table)[0][0].as<int>();
  };
  EXPECT_EQ(count("process_state"), 0);
  EXPECT_EQ(count("route"), 0);
  EXPECT_EQ(count("route_target"), 0);
  EXPECT_EQ(count("job"), 1);  // jobs stay

  // The actor outlives its account with account_id set to NULL. Its row is still there to read
  // because the earlier delete was refused.
  db->Exec(ctx, "DELETE FROM account WHERE id = $1", acc);
  EXPECT_TRUE(db->Exec(ctx, "SELECT account_id FROM actor")[0][0].is_null());
}

TEST_F(MigrationTest, DownOneStep) {
  auto db = Open();
  auto src = Source::FromFiles(EmbeddedUpTo(3));
  ASSERT_TRUE(src.ok());
  auto m = Runner(db, std::move(src).value());
  ASSERT_FALSE(m->Up(Context::Background()));
  // Each Down undoes one version, not all of them: 3 to 2 here, then 2 to 1 below.
  ASSERT_FALSE(m->Down(Context::Background()));
  auto v = m->Version(Context::Background());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->version, 2u);
  // At version 2 the table is called graph again, so the down script of version 3 really ran and
  // not just the version number changed.
  EXPECT_EQ(Names(*db, "SELECT tablename FROM pg_tables WHERE tablename IN ('graph', 'pipeline')"),
            std::set<std::string>{"graph"});
  ASSERT_FALSE(m->Down(Context::Background()));
  // Version 1 has no down script.
  utils::Error err = m->Down(Context::Background());
  EXPECT_EQ(err.message(), "no down migration for version 1");
}

}  // namespace
}  // namespace vesk::migration
