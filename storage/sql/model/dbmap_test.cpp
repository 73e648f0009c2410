/*
 * Runs the mapper layer against a real PostgreSQL database: records go in through DbMap and come
 * back either through the mapper or as raw column text. The fixture migrates the schema before a
 * test body starts, and MakeParents adds the rows that foreign keys point to. Helpers that write
 * commit their own transaction, because the reading helpers use another one and would not see
 * uncommitted rows. The tests cover round trips, keys and times set on insert, NULLs, partial
 * updates, enum parsing, hostile-looking text, selects and the drop order of tables.
 */
#include "storage/sql/model/dbmap.h"

#include <gtest/gtest.h>

#include "migration/migration.h"
#include "testutils/pg/pg.h"

namespace vesk::sqlmodel {
namespace {

using utils::Context;

// Field values as the mapper writes them: two records are equal when every
// column would be written alike.
std::map<std::string, std::optional<std::string>> Written(const Mapper& m, ConstRecordRef r) {
  auto v = m.SQLValues(r);
  EXPECT_TRUE(v.ok()) << v.error().message();
  // Keyed by column name, so comparing two results does not depend on the order in which the
  // mapper lists its columns.
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [k, p] : v.value()) out[k] = p.Text();
  return out;
}

// A microsecond time, as a timestamp column keeps it.
utils::Time T(int64_t sec, int64_t usec = 0) { return utils::Time::FromUnix(sec, usec * 1000, 0); }

api::UUID NewID() { return api::UUIDV4().value(); }

// Fixture holding one DbMap with at most four open connections. GoogleTest builds a new object for
// each test, so account_ to route_ start out empty and hold stored rows only after MakeParents has
// run.
class DbMapTest : public testutils::PgTest {

 public:  // RoundTrip below uses the helpers
  void SetUp() override {
    PgTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before Dsn() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto dbm = NewDbMap("postgres", Dsn(), 4, 0, nullptr);
    ASSERT_TRUE(dbm.ok()) << dbm.error().message();
    dbm_ = dbm.value();
    auto mig = migration::New(dbm_->db_ptr());
    ASSERT_TRUE(mig.ok()) << mig.error().message();
    // Up returns an error that tests true when set, so false means the schema is in place.
    ASSERT_FALSE(mig.value()->Up(Context::Background()));
  }

  // Throws on failure because GoogleTest's ASSERT macros only work in functions that return void.
  sqldb::Transaction Begin() {
    auto tx = dbm_->db().Begin(Context::Background());
    if (!tx.ok()) throw utils::Exception(tx.error());
    return std::move(tx).value();
  }

  // Inserts and commits at once, so that later reads on other sessions find the row. The record is
  // taken by reference and leaves with the key and times that the insert filled in. A failed
  // ASSERT ends this helper, not the test that called it.
  template <class R>
  void MustInsert(R& r) {
    auto tx = Begin();
    auto err = dbm_->Insert(tx, r);
    ASSERT_FALSE(err) << err.message();
    tx.Commit();
  }

  // The row of `r`'s key, read back through the mapper.
  template <class R>
  std::optional<R> ReadBack(const R& r) {
    const Mapper& m = *dbm_->MapperOf(typeid(R)).value();
    // A separate transaction sees only committed rows, so callers must commit their own changes
    // before reading back.
    auto tx = Begin();
    auto where = m.PKeyClause(m.PKey(r).value());
    auto got = dbm_->SelectOne<R>(tx, SelectBuilder(m).Where(where.value()));
    EXPECT_TRUE(got.ok()) << got.error().message();
    // A failed select is recorded as a test failure and then looks like a missing row to the
    // caller.
    return got.ok() ? got.value() : std::nullopt;
  }

  // First column of the first row as text, bypassing the mapper to show what is really stored. An
  // empty result and a NULL value both give "NULL", so that answer alone does not prove the row
  // exists.
  std::string Raw(const std::string& sql, const sqldb::Params& params = {}) {
    auto rows = dbm_->db().ExecParams(Context::Background(), sql, params);
    if (rows.empty() || rows[0][0].is_null()) return "NULL";
    return rows[0][0].c_str();
  }

  // Parent rows for the records with foreign keys.
  void MakeParents() {
    // The order of the inserts matters: each one fills in a key that later records copy. For
    // example, process_ takes the IDs of actor_ and envelope_, and route_ takes the ID of
    // process_.
    account_.Name = "acc";
    account_.Type = vesk::Account_Type_ACTOR;
    MustInsert(account_);
    // AccountID stays unset on purpose of the NULL checks: NullColumns expects this actor's
    // account_id to be NULL.
    actor_.Name = "emitter";
    actor_.Kind = vesk::Actor_Kind_EMITTER;
    actor_.LastSeen = T(1700000000);
    MustInsert(actor_);
    envelope_.ID = NewID();
    MustInsert(envelope_);
    event_.EnvelopeID = envelope_.ID;
    event_.EventID = NewID();
    MustInsert(event_);
    pipeline_.Name = "p";
    pipeline_.Version = "1";
    MustInsert(pipeline_);
    // GroupID, ReplayOf and PipelineID are left unset; NullColumns checks how each of them is
    // stored.
    process_.TriggerEmitterID = actor_.ID;
    process_.TriggerEnvelopeID = envelope_.ID;
    MustInsert(process_);
    route_.ProcessID = process_.ID;
    route_.Source = R"({"NodeID":"e","Output":"default"})";
    route_.EnvelopeID = envelope_.ID;
    MustInsert(route_);
  }

  std::shared_ptr<DbMap> dbm_;
  Account account_;
  Actor actor_;
  Envelope envelope_;
  Event event_;
  Pipeline pipeline_;
  Process process_;
  Route route_;
};

// Inserts `r`, reads it back equal, updates it with `change`, reads the
// change back, deletes it and finds it gone.
template <class R, class F>
void RoundTrip(DbMapTest* t, std::shared_ptr<DbMap> dbm, R r, F change) {
  // `r` is a copy, so the caller's record keeps its first values, while the hooks and `change`
  // work on this one.
  const Mapper& m = *dbm->MapperOf(typeid(R)).value();
  SCOPED_TRACE(m.Name());
  {
    auto tx = t->Begin();
    auto err = dbm->Insert(tx, r);
    ASSERT_FALSE(err) << err.message();
    tx.Commit();
  }
  auto got = t->ReadBack(r);
  ASSERT_TRUE(got.has_value());
  // The insert has already put the assigned key and times into `r`, so these columns are compared
  // as well.
  EXPECT_EQ(Written(m, *got), Written(m, r));

  change(r);
  {
    auto tx = t->Begin();
    // With no field names the whole record is written. The update hook works on `r` itself, so a
    // new time stamp is part of the comparison below.
    auto err = dbm->Update(tx, r);
    ASSERT_FALSE(err) << err.message();
    tx.Commit();
  }
  got = t->ReadBack(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Written(m, *got), Written(m, r));

  {
    auto tx = t->Begin();
    // A transaction sees its own deletes, so the repeated delete and the update below find no row
    // even before the commit.
    ASSERT_FALSE(dbm->Delete(tx, r));
    // Gone: a second delete or an update matches nothing.
    EXPECT_TRUE(dbm->Delete(tx, r).Is(ErrNoRows));
    // Matching no row is not a database error, so the transaction stays usable and can still
    // commit.
    EXPECT_TRUE(dbm->Update(tx, r).Is(ErrNoRows));
    tx.Commit();
  }
  EXPECT_FALSE(t->ReadBack(r).has_value());
}

// Gives each record type values that differ from the defaults, so that a column the mapper drops
// or swaps shows up as a difference. The lambdas then change a few fields, often moving a nullable
// one between NULL and a value. The parent rows must exist first because these records refer to
// them.
TEST_F(DbMapTest, EveryRecordRoundTrips) {
  MakeParents();

  Account acc;
  acc.Name = "a1";
  acc.Description = "first";
  acc.Type = vesk::Account_Type_GATEWAY;
  acc.Status = vesk::Account_Status_PENDING;
  acc.CSR = "-----BEGIN CERTIFICATE REQUEST-----\n...";
  acc.CSROrigin = vesk::Account_CSROrigin_AUTHACCOUNT;
  acc.APIKey = "key";
  RoundTrip(this, dbm_, acc, [](Account& a) {
    a.Status = vesk::Account_Status_ENABLED;
    a.Cert = "cert";
  });

  Actor actor;
  actor.Name = "w1";
  // Nullable keys are a value and a valid flag. The change below resets this one to {}, which
  // covers an update from a value back to NULL.
  actor.AccountID = {account_.ID, true};
  actor.Kind = vesk::Actor_Kind_WORKER;
  actor.Role = "r";
  actor.Status = vesk::Actor_Status_REJECTED;
  actor.Online = true;
  // The fraction of 123456 microseconds would be lost if the time were cut to seconds or
  // milliseconds.
  actor.LastSeen = T(1700000001, 123456);
  actor.Config = R"([{"key":"k","value":"v"}])";
  RoundTrip(this, dbm_, actor, [](Actor& a) {
    a.AccountID = {};
    a.Unresponsive = true;
  });

  Envelope env;
  env.ID = NewID();
  env.TypesKnown = true;
  env.EventIDs = NewID().String() + "," + NewID().String();
  env.Status = storage::EnvelopeStorageReceptionReceiving;
  RoundTrip(this, dbm_, env, [](Envelope& e) {
    e.Status = storage::EnvelopeStorageReceptionError;
    e.Error = "broken";
  });

  Event ev;
  ev.EnvelopeID = envelope_.ID;
  ev.EventID = NewID();
  ev.EventType = "t";
  ev.Status = storage::EnvelopeStorageReceptionComplete;
  ev.ItemCount = 3;
  // The largest unsigned 32-bit value, 2^32 - 1, which would not fit in a signed 32-bit column.
  ev.Checksum = 4294967295u;
  ev.Validator = "{}";
  RoundTrip(this, dbm_, ev, [](Event& e) { e.ItemCount = 4; });

  Item item;
  item.EventID = event_.ID;
  item.Batch = 2;
  item.Index = 5;
  // The explicit length is needed because the first byte is zero: without it the string would be
  // empty. The six bytes are 0x00, 0x01, a backslash, x, a single quote and 0xff, which would show
  // any escaping or text conversion of binary data. The change then stores an empty value.
  item.Data = std::string("\x00\x01\\x'\xff", 6);
  RoundTrip(this, dbm_, item, [](Item& i) { i.Data.clear(); });

  LogEntry le;
  // ProcessID is left zero here and set by the change, so this record goes from NULL to a value.
  le.EnvelopeID = uuid::NullUUID(envelope_.ID);
  le.NodeID = "n";
  le.Time = T(1700000002, 5);
  le.Level = vesk::ERROR;
  // A backslash, a control byte and double quotes must come back as they were written.
  le.Text = "back\\slash \x01 and \"quotes\"";
  RoundTrip(this, dbm_, le, [&](LogEntry& l) {
    l.ProcessID = uuid::NullUUID(process_.ID);
    l.Level = vesk::NOTICE;
  });

  Pipeline p;
  p.Name = "p2";
  p.Version = "v";
  p.Status = vesk::PipelineInfo_Status_ACTIVE;
  p.Edges = "a.default->b.default";
  RoundTrip(this, dbm_, p, [](Pipeline& x) { x.Status = vesk::PipelineInfo_Status_INACTIVE; });

  GraphNode gn;
  gn.PipelineID = pipeline_.ID;
  gn.NodeID = "e";
  gn.Type = "emitter";
  gn.ActorIDs = actor_.ID.String();
  gn.Actors = "emitter";
  gn.Roles = "a,b";
  gn.SourceMatchEventTypes = "x,y";
  gn.SourceMatchByActor = true;
  gn.Outputs = "default";
  RoundTrip(this, dbm_, gn, [](GraphNode& g) { g.RoleBroadcast = true; });

  Process pr;
  // Points at the process_ row from MakeParents, as ReplayOf does in the change below.
  pr.GroupID = {process_.ID, true};
  pr.TriggerEmitterID = actor_.ID;
  pr.TriggerEnvelopeID = envelope_.ID;
  pr.SourceNodeID = "e";
  pr.SourceSlotID = "default";
  RoundTrip(this, dbm_, pr, [&](Process& x) {
    x.ReplayOf = {process_.ID, true};
    x.PipelineID = pipeline_.ID;
  });

  Route r;
  r.ProcessID = process_.ID;
  r.Source = R"({"NodeID":"w","Output":"out"})";
  // A new ID with no envelope row behind it: the insert is expected to succeed, so this column
  // does not need a stored envelope.
  r.EnvelopeID = NewID();
  RoundTrip(this, dbm_, r, [](Route& x) { x.Source = "{}"; });

  RouteTarget rt;
  rt.RouteID = route_.ID;
  rt.ActorID = actor_.ID;
  rt.NodeID = "w";
  rt.Input = "default";
  RoundTrip(this, dbm_, rt, [](RouteTarget& x) { x.Input = "other"; });

  ProcessLogEntry ple;
  ple.Timestamp = T(1700000003);
  ple.ProcessID = process_.ID;
  ple.Data = R"({"Type":"emission"})";
  RoundTrip(this, dbm_, ple, [](ProcessLogEntry& x) { x.LogProcessed = true; });

  ProcessState ps;
  // This record is keyed by its process, so the ID is set by hand and must be that of an existing
  // process.
  ps.ProcessID = process_.ID;
  ps.Status = vesk::Process_Status_RUNNING;
  ps.StatusChanged = T(1700000004);
  ps.NodeStates = "{}";
  ps.NodeStatesChanged = T(1700000005);
  ps.PMLevel = vesk::WARNING;
  ps.PMStatus = vesk::PMProcess_Status_NEW;
  ps.PMChanged = T(1700000006);
  RoundTrip(this, dbm_, ps, [&](ProcessState& x) {
    x.Response = {envelope_.ID, true};
    x.ResultAcked = true;
    x.PMComment = "seen";
  });
}

TEST_F(DbMapTest, InsertAssignsKeysAndTimes) {
  MakeParents();
  // Hooks: a v4 UUID and time stamps for records with Base.
  EXPECT_FALSE(account_.ID.IsZero());
  const std::string id = account_.ID.String();
  // In the 8-4-4-4-12 text form, index 14 is the first digit of the third group, which holds the
  // UUID version.
  EXPECT_EQ(id[14], '4');
  // Index 19 opens the fourth group; its top two bits are the variant, 10 in binary, so the digit
  // is 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_TRUE(account_.UpdatedAt.Valid);
  // The cast to text gives "true", where PostgreSQL's plain output of a boolean would be "t".
  EXPECT_EQ(Raw("SELECT (updated_at IS NOT NULL)::text FROM account WHERE id = $1", {account_.ID}), "true");

  // A set ID is kept.
  Account kept;
  kept.ID = NewID();
  kept.Name = "kept";
  // Copied before the insert, which takes `kept` by reference and could replace its ID.
  const api::UUID want = kept.ID;
  MustInsert(kept);
  EXPECT_EQ(kept.ID, want);

  // Database-assigned keys come back through RETURNING.
  EXPECT_GT(event_.ID, 0);
  EXPECT_GT(route_.ID, 0);
  Route second = route_;
  // The copy carries the first route's key; zero lets the database assign a new one.
  second.ID = 0;
  second.EnvelopeID = NewID();
  MustInsert(second);
  EXPECT_GT(second.ID, route_.ID);
  // Looking the row up by the returned key shows that the key belongs to this insert and not to
  // the first route.
  EXPECT_EQ(Raw("SELECT envelope_id::text FROM route WHERE id = $1", {second.ID}), second.EnvelopeID.String());
}

TEST_F(DbMapTest, NullColumns) {
  MakeParents();
  // No account, no group, no replay, no response, zero log identifiers: NULL.
  EXPECT_EQ(Raw("SELECT account_id FROM actor WHERE id = $1", {actor_.ID}), "NULL");
  EXPECT_FALSE(ReadBack(actor_)->AccountID.Valid);
  EXPECT_EQ(Raw("SELECT group_id FROM process WHERE id = $1", {process_.ID}), "NULL");
  EXPECT_EQ(Raw("SELECT replay_of FROM process WHERE id = $1", {process_.ID}), "NULL");
  // Unlike the group and the replay, an unset pipeline is stored as the zero UUID and not as NULL.
  EXPECT_EQ(Raw("SELECT pipeline_id::text FROM process WHERE id = $1", {process_.ID}),
            "00000000-0000-0000-0000-000000000000");
  auto pr = ReadBack(process_);
  EXPECT_FALSE(pr->GroupID.Valid);
  EXPECT_FALSE(pr->ReplayOf.Valid);

  ProcessState ps;
  ps.ProcessID = process_.ID;
  MustInsert(ps);
  EXPECT_EQ(Raw("SELECT response FROM process_state WHERE process_id = $1", {process_.ID}), "NULL");
  EXPECT_FALSE(ReadBack(ps)->Response.Valid);

  LogEntry le;
  // Only the actor is set, so one row shows both cases: a zero identifier stored as NULL and a set
  // one kept.
  le.ActorID = uuid::NullUUID(actor_.ID);
  le.Level = vesk::WARNING;
  MustInsert(le);
  EXPECT_EQ(Raw("SELECT process_id FROM log_entry WHERE id = $1", {le.ID}), "NULL");
  EXPECT_EQ(Raw("SELECT level FROM log_entry WHERE id = $1", {le.ID}), "1");
  auto got = ReadBack(le);
  // NULL comes back as the zero identifier, so the two forms convert into each other without loss.
  EXPECT_TRUE(got->ProcessID.IsZero());
  EXPECT_EQ(got->ActorID.UUID(), actor_.ID);
  EXPECT_EQ(got->Level, vesk::WARNING);

  // The post-mortem level is stored by name, the log entry's by number.
  EXPECT_EQ(Raw("SELECT pm_level FROM process_state WHERE process_id = $1", {process_.ID}), "NOTICE");

  // A NULL time read through NullTime is not set; in a plain time field it
  // fails the scan.
  dbm_->db().Exec(Context::Background(), "UPDATE account SET updated_at = NULL WHERE id = $1", account_.ID);
  EXPECT_FALSE(ReadBack(account_)->UpdatedAt.Valid);
}

TEST_F(DbMapTest, UpdateWithFieldNamesWritesOnlyThose) {
  MakeParents();
  // Compared as text, so that any change in the stored time shows, down to the microsecond.
  const std::string before = Raw("SELECT updated_at::text FROM actor WHERE id = $1", {actor_.ID});
  Actor a = actor_;
  a.Online = true;
  a.LastSeen = T(1800000000);
  // Changed in memory but not named in the first update, so the stored name must stay "emitter"
  // until the full update further down.
  a.Name = "not written";
  {
    auto tx = Begin();
    ASSERT_FALSE(dbm_->Update(tx, a, {"Online", "LastSeen"}));
    tx.Commit();
  }
  auto got = ReadBack(a);
  EXPECT_TRUE(got->Online);
  EXPECT_EQ(got->LastSeen, T(1800000000));
  EXPECT_EQ(got->Name, "emitter");
  // The update hook ran here too, but the time column was not among the named fields and so was
  // not written.
  EXPECT_EQ(Raw("SELECT updated_at::text FROM actor WHERE id = $1", {actor_.ID}), before);
  {
    auto tx = Begin();
    // The same record without field names: now the name and the update time are both written.
    ASSERT_FALSE(dbm_->Update(tx, a));
    tx.Commit();
  }
  EXPECT_NE(Raw("SELECT updated_at::text FROM actor WHERE id = $1", {actor_.ID}), before);
  EXPECT_EQ(ReadBack(a)->Name, "not written");

  // Marking a process log entry: only its two flags.
  ProcessLogEntry ple;
  ple.Timestamp = T(1700000000);
  ple.ProcessID = process_.ID;
  ple.Data = "{\"x\":1}";
  MustInsert(ple);
  // Carries just the key and two flags. Its empty Data and zero ProcessID would overwrite the
  // stored ones if the update wrote more than the named fields.
  ProcessLogEntry mark;
  mark.ID = ple.ID;
  mark.LogProcessed = true;
  mark.ProcessingError = true;
  {
    auto tx = Begin();
    ASSERT_FALSE(dbm_->Update(tx, mark, {"LogProcessed", "ProcessingError"}));
    tx.Commit();
  }
  auto marked = ReadBack(ple);
  EXPECT_TRUE(marked->LogProcessed);
  EXPECT_TRUE(marked->ProcessingError);
  EXPECT_EQ(marked->Data, "{\"x\":1}");
  EXPECT_EQ(marked->ProcessID, process_.ID);
}

TEST_F(DbMapTest, StoredEnumTextsParseOrFail) {
  MakeParents();
  auto& db = dbm_->db();
  const auto bg = Context::Background();
  // Written with plain SQL to get past the mapper. The lower-case names must parse to the same
  // enum values as the upper-case ones.
  db.Exec(bg, "UPDATE account SET type = 'actor', status = 'enabled' WHERE id = $1", account_.ID);
  auto acc = ReadBack(account_);
  EXPECT_EQ(acc->Type, vesk::Account_Type_ACTOR);
  EXPECT_EQ(acc->Status, vesk::Account_Status_ENABLED);

  db.Exec(bg, "UPDATE pipeline SET status = 'active' WHERE id = $1", pipeline_.ID);
  EXPECT_EQ(ReadBack(pipeline_)->Status, vesk::PipelineInfo_Status_ACTIVE);

  ProcessState ps;
  ps.ProcessID = process_.ID;
  MustInsert(ps);
  db.Exec(bg, "UPDATE process_state SET pm_status = 'opened' WHERE process_id = $1", process_.ID);
  EXPECT_EQ(ReadBack(ps)->PMStatus, vesk::PMProcess_Status_OPENED);

  // One damaged row: `update` runs with `id` as $1, `m` reads the row back, and `want` is the
  // exact error text.
  struct Case {
    std::string update;
    api::UUID id;
    const Mapper* m;
    std::string want;
  };
  const Case cases[] = {
      {"UPDATE account SET type = 'robot' WHERE id = $1", account_.ID, &AccountMapper(), "Invalid Account_Type: robot"},
      {"UPDATE process_state SET status = 'lost' WHERE process_id = $1", process_.ID, &ProcessStateMapper(),
       "Invalid Process_Status: lost"},
      {"UPDATE envelope SET status = 'gone' WHERE id = $1", envelope_.ID, &EnvelopeMapper(),
       "Invalid EnvelopeStorageReceptionStatus: 'gone'"},
  };
  for (const auto& c : cases) {
    // Runs on the handle outside a transaction, so the bad text is already visible to the one
    // opened next. Each case damages a different table and does not disturb the others.
    db.Exec(bg, c.update, c.id);
    auto tx = Begin();
    // Only the SQL text is taken from the builder; the single key placeholder is bound by hand
    // with the same ID.
    auto rows = tx.ExecParams(SelectBuilder(*c.m).Where(c.m->PKeyColumn().Eq(c.id)).Build().sql, {c.id});
    ASSERT_EQ(rows.size(), 1u);
    utils::Error err;
    // Scan refuses a record of another type, so the mapper's address decides which concrete record
    // to pass.
    if (c.m == &AccountMapper()) {
      Account a;
      err = c.m->Scan(rows[0], a);
    } else if (c.m == &ProcessStateMapper()) {
      ProcessState p;
      err = c.m->Scan(rows[0], p);
    } else {
      Envelope e;
      err = c.m->Scan(rows[0], e);
    }
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
  }

  // A record of another type is refused before anything is read.
  auto tx = Begin();
  // The account row still holds the type 'robot' from the first case. Getting the wrong-type
  // message instead of the enum error shows that the record's type is checked first.
  auto rows = tx.Exec(SelectBuilder(AccountMapper()).Build().sql);
  Actor wrong;
  EXPECT_EQ(AccountMapper().Scan(rows[0], wrong).message(),
            "Wrong struct type passed to the mapper. Expected &Account{}, got vesk::sqlmodel::Actor");
}

TEST_F(DbMapTest, NullInPlainFieldFailsTheScan) {
  auto tx = Begin();
  // A row shaped like account's FieldList with a NULL name.
  auto rows = tx.Exec(
      "SELECT NULL::varchar, ''::varchar, 'ACTOR'::varchar, 'ENABLED'::varchar, ''::text, 'ANONYMOUS'::varchar, "
      "''::text, ''::varchar, gen_random_uuid(), now()::timestamp, NULL::timestamp");
  Account a;
  // Scan returns an error that tests true when set, so EXPECT_TRUE here means that the scan
  // failed.
  EXPECT_TRUE(AccountMapper().Scan(rows[0], a));
  // The same row with a name in place of the NULL, so the name alone explains the failure above.
  // The last column is still NULL, which its nullable field accepts. The casts give the columns no
  // useful names, so values are matched by position.
  auto ok = tx.Exec(
      "SELECT 'n'::varchar, ''::varchar, 'ACTOR'::varchar, 'ENABLED'::varchar, ''::text, 'ANONYMOUS'::varchar, "
      "''::text, ''::varchar, gen_random_uuid(), now()::timestamp, NULL::timestamp");
  EXPECT_FALSE(AccountMapper().Scan(ok[0], a));
  EXPECT_EQ(a.Name, "n");
  EXPECT_FALSE(a.UpdatedAt.Valid);

  // A checksum must fit in 32 unsigned bits.
  const char* event_row =
      "SELECT 1::bigint, gen_random_uuid(), gen_random_uuid(), 't'::varchar, 'complete'::varchar, 2::bigint, "
      "$1::bigint, '{}'::varchar";
  Event ev;
  // The Rows temporary lives until the end of the full expression, so its first row stays valid
  // while Scan reads it.
  EXPECT_FALSE(EventMapper().Scan(tx.Exec(event_row, int64_t{4294967295})[0], ev));
  EXPECT_EQ(ev.Checksum, 4294967295u);
  EXPECT_EQ(ev.Status, storage::EnvelopeStorageReceptionComplete);
  // 4294967296 is 2^32, one above the limit, and -1 is below zero. Both are valid bigint values,
  // so it is Scan that has to reject them.
  EXPECT_TRUE(EventMapper().Scan(tx.Exec(event_row, int64_t{4294967296})[0], ev));
  EXPECT_TRUE(EventMapper().Scan(tx.Exec(event_row, int64_t{-1})[0], ev));
}

TEST_F(DbMapTest, SQLTextInValuesIsStoredUnchanged) {
  // Quotes, comment marks, placeholder signs and backslash escapes, each of which would change the
  // statement if a value were pasted into the SQL text.
  const std::string evil[] = {
      "'); DROP TABLE account; --",
      "x'; DELETE FROM account WHERE '1'='1",
      "\"quoted\"; $1 ?",
      "back\\slash \\x00 E'\\''",
  };
  std::vector<Account> accounts;
  for (const auto& text : evil) {
    Account a;
    a.Name = text;
    a.Description = text;
    a.APIKey = text;
    MustInsert(a);
    accounts.push_back(a);
  }
  const auto& m = dbm_->model().Account;
  for (size_t i = 0; i < std::size(evil); ++i) {
    auto tx = Begin();
    // The text is used as a search value too. Exactly one match means that it was compared as
    // plain data and found only its own row.
    auto got = dbm_->Select<Account>(tx, SelectBuilder(m.GetMapper()).Where(m.Name.Eq(evil[i])));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u) << evil[i];
    EXPECT_EQ(got->front().Description, evil[i]);
    EXPECT_EQ(got->front().APIKey, evil[i]);
    EXPECT_EQ(got->front().ID, accounts[i].ID);
  }
  // Nothing was dropped or deleted.
  EXPECT_EQ(Raw("SELECT count(*) FROM account"), std::to_string(std::size(evil)));
  // to_regclass gives NULL for a table that does not exist, so a name here means the table is
  // still present.
  EXPECT_EQ(Raw("SELECT to_regclass('account')::text"), "account");
}

TEST_F(DbMapTest, SelectWithConditionsAndOrder) {
  MakeParents();
  // Rows n0, n1 and n2 get the levels 0, 1 and 2 and times one second apart, so both the filter
  // and the order have a single right answer.
  for (int i = 0; i < 3; ++i) {
    LogEntry le;
    le.ProcessID = uuid::NullUUID(process_.ID);
    le.NodeID = "n" + std::to_string(i);
    le.Time = T(1700000000 + i);
    le.Level = static_cast<vesk::LogLevel>(i);
    MustInsert(le);
  }
  const auto& m = dbm_->model().LogEntry;
  auto tx = Begin();
  // The two conditions must both hold: all three rows share the process, but the level keeps only
  // n1 and n2. The later time comes first, which puts n2 ahead of n1.
  auto got = dbm_->Select<LogEntry>(tx, SelectBuilder(m.GetMapper())
                                            .Where(m.ProcessID.Eq(process_.ID))
                                            .Where(m.Level.Gte(vesk::WARNING))
                                            .OrderBy(m.Time.Desc()));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].NodeID, "n2");
  EXPECT_EQ((*got)[1].Level, vesk::WARNING);

  auto one = dbm_->SelectOne<LogEntry>(tx, SelectBuilder(m.GetMapper()).Where(m.Level.Eq(vesk::NOTICE)));
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->NodeID, "n0");
  auto none = dbm_->SelectOne<LogEntry>(tx, SelectBuilder(m.GetMapper()).Where(m.NodeID.Eq("absent")));
  EXPECT_FALSE(none->has_value());
  // A single-record query that finds several rows fails.
  auto many = dbm_->SelectSingle<LogEntry>(tx, SelectBuilder(m.GetMapper()).Where(m.ProcessID.Eq(process_.ID)));
  // Three rows match, but the query is limited to two, which is enough to tell one row from
  // several.
  EXPECT_TRUE(many.error().Is(ErrMultipleRows));
  auto single = dbm_->SelectSingle<LogEntry>(tx, SelectBuilder(m.GetMapper()).Where(m.NodeID.Eq("n1")));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ((*single)->Level, vesk::WARNING);

  // An unregistered record type is refused.
  struct Stray {};
  // The mapper lookup fails before the query is built, so no SQL is sent and the transaction is
  // not touched.
  auto stray = dbm_->Select<Stray>(tx, SelectBuilder(m.GetMapper()));
  EXPECT_FALSE(stray.ok());
}

// Children are registered after the tables they refer to, so walking the list backwards drops a
// referencing table before its parent. The rows inserted first make sure that filled tables can be
// dropped as well.
TEST_F(DbMapTest, TablesDropInReverseRegistrationOrder) {
  MakeParents();
  ProcessState ps;
  ps.ProcessID = process_.ID;
  MustInsert(ps);
  const auto& tables = dbm_->meta().tables;
  auto tx = Begin();
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) tx.Exec(DropTableSQL(*it));
  tx.Commit();
  EXPECT_EQ(Raw("SELECT to_regclass('account')::text"), "NULL");
  // This table is not dropped by the loop, so the list of registered tables does not cover the
  // whole database.
  EXPECT_EQ(Raw("SELECT to_regclass('passwords')::text"), "passwords");
}

}  // namespace
}  // namespace vesk::sqlmodel
