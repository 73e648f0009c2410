/*
 * Checks the schema model from table registration down to the SQL text built from it. The first
 * tests make models with NewModel and compare table order, mapper lookup, keys, column types and
 * index names with literal expectations. The mapper tests pass records through SQLValues, PKey and
 * PKeyClause and look at which columns come out, in what text form, and which inputs are refused.
 * The query tests compare whole statements with their bindings, so a change in clause order,
 * quoting or placeholder numbering shows up here. The last test covers an actor's conversion to
 * its API message.
 */
#include "storage/sql/model/model.h"

#include <gtest/gtest.h>

#include <set>

#include "storage/sql/model/dbmap.h"

namespace vesk::sqlmodel {
namespace {

// Reduces a column-to-value map to its column names, so a test can compare which columns were
// chosen without fixing their values.
std::set<std::string> Keys(const Values& v) {
  std::set<std::string> out;
  for (const auto& [k, _] : v) out.insert(k);
  return out;
}

// One fixed id, so a test can set a key and later compare its text or bytes.
api::UUID SomeUUID() { return api::MustUUIDFromString("6ba7b810-9dad-41d1-80b4-00c04fd430c8"); }

// Names are compared as a vector, so a moved registration fails just as a lost one does.
TEST(ModelTest, RegistersThirteenTablesInOrder) {
  Model m = NewModel();
  std::vector<std::string> names;
  for (const auto& t : m.Meta->tables) names.push_back(t.name());
  EXPECT_EQ(names, (std::vector<std::string>{"account", "actor", "envelope", "event", "item", "process",
                                             "process_log_entry", "process_state", "route", "route_target",
                                             "pipeline", "graph_node", "log_entry"}));
  EXPECT_EQ(m.Meta->mappers.size(), 13u);
  // Addresses are compared: the mapper filed under the record type must be the same object the
  // model hands out.
  EXPECT_EQ(m.Meta->Find(typeid(Account)), &m.Account.GetMapper());
  EXPECT_EQ(m.Meta->Find(typeid(int)), nullptr);
}

TEST(ModelTest, TwoModelsShareDescriptionsNotMetadata) {
  Model a = NewModel();
  Model b = NewModel();
  // Each model owns its metadata, so registering into one leaves the other as it was; the copied
  // descriptions still have to be equal by value.
  EXPECT_NE(a.Meta.get(), b.Meta.get());
  EXPECT_NE(&a.Meta->tables, &b.Meta->tables);
  ASSERT_EQ(a.Meta->tables.size(), b.Meta->tables.size());
  for (size_t i = 0; i < a.Meta->tables.size(); ++i) EXPECT_EQ(a.Meta->tables[i], b.Meta->tables[i]);
  // Column references point into the one shared description.
  EXPECT_EQ(&a.Account.Name.desc(), &b.Account.Name.desc());
  // Pointer equality shows that a reference does not point into the copies held by Meta, so it
  // does not depend on how long a model's Meta lives.
  EXPECT_EQ(&a.Account.Name.desc(), AccountTable().Column("name"));
}

TEST(ModelTest, KeysOfEveryTable) {
  Model m = NewModel();
  struct Case {
    const Mapper* mapper;
    const char* key;
    const char* type;
    bool autoinc;
  };
  // Six tables are keyed by a UUID, process_state by process_id rather than id; the other seven
  // use an auto-increment BIGINT. Nothing compares this list with the registered tables, so a new
  // table needs its row added by hand.
  const Case cases[] = {
      {&m.Account.GetMapper(), "id", "UUID", false},
      {&m.Actor.GetMapper(), "id", "UUID", false},
      {&m.Envelope.GetMapper(), "id", "UUID", false},
      {&m.Process.GetMapper(), "id", "UUID", false},
      {&m.Pipeline.GetMapper(), "id", "UUID", false},
      {&m.ProcessState.GetMapper(), "process_id", "UUID", false},
      {&m.Event.GetMapper(), "id", "BIGINT", true},
      {&m.Item.GetMapper(), "id", "BIGINT", true},
      {&m.LogEntry.GetMapper(), "id", "BIGINT", true},
      {&m.GraphNode.GetMapper(), "id", "BIGINT", true},
      {&m.Route.GetMapper(), "id", "BIGINT", true},
      {&m.RouteTarget.GetMapper(), "id", "BIGINT", true},
      {&m.ProcessLogEntry.GetMapper(), "id", "BIGINT", true},
  };
  for (const auto& c : cases) {
    const auto& t = c.mapper->Table();
    ASSERT_EQ(t.primary_key(), std::vector<std::string>{c.key}) << t.name();
    const auto* col = t.Column(c.key);
    EXPECT_EQ(col->type.name, c.type) << t.name();
    EXPECT_EQ(col->auto_increment, c.autoinc) << t.name();
    // The mapper reports auto-increment separately from the column's flag, and the two must agree.
    EXPECT_EQ(c.mapper->AutoIncrementPKey(), c.autoinc) << t.name();
    // FieldList covers every column of the description, once.
    EXPECT_EQ(c.mapper->FieldList().size(), t.columns().size()) << t.name();
  }
}

TEST(ModelTest, DeclaredTypesKeysAndIndexes) {
  // A unique key's name is put together from u_, the table name and the key columns in order:
  // pipeline with name and version gives u_pipeline_name_version.
  EXPECT_EQ(AccountTable().unique_key()->Name("account"), "u_account_name");
  EXPECT_EQ(PipelineTable().unique_key()->Name("pipeline"), "u_pipeline_name_version");
  EXPECT_EQ(RouteTargetTable().unique_key()->Name("route_target"), "u_route_target_route_id_actor_id_node_id_input");
  // ASSERT rather than EXPECT, because the next line indexes into the list and must not run when
  // it is empty.
  ASSERT_EQ(ItemTable().indexes().size(), 1u);
  EXPECT_EQ(ItemTable().indexes()[0].name, "i_event_id_index_");
  ASSERT_EQ(LogEntryTable().indexes().size(), 2u);
  EXPECT_EQ(LogEntryTable().indexes()[1].name, "i_process_id_level");
  ASSERT_EQ(ActorTable().foreign_keys().size(), 1u);
  EXPECT_EQ(ActorTable().foreign_keys()[0].on_delete, FKAction::kSetNull);

  const auto* checksum = EventTable().Column("checksum");
  EXPECT_EQ(checksum->type.name, "INT");
  EXPECT_TRUE(checksum->type.is_unsigned);
  EXPECT_EQ(AccountTable().Column("name")->type.size, 255);
  EXPECT_EQ(AccountTable().Column("csr")->type.name, "TEXT");
  // Nullability is kept as constraint text, and both cases are spelled out: a nullable column
  // carries NULL instead of an empty list.
  EXPECT_EQ(AccountTable().Column("updated_at")->constraints, std::vector<std::string>{"NULL"});
  EXPECT_EQ(AccountTable().Column("created_at")->constraints, std::vector<std::string>{"NOT NULL"});
  EXPECT_EQ(ItemTable().Column("data")->type.name, "BLOB");
  EXPECT_EQ(DropTableSQL(LogEntryTable()), "DROP TABLE \"log_entry\"");
}

TEST(MapperTest, SQLValuesSelectsByFieldName) {
  Account acc;
  // With no field names given, the whole record is written, but an unset ID is left out: ten
  // columns here, eleven once the ID is set below.
  EXPECT_EQ(Keys(*AccountMapper().SQLValues(acc)),
            (std::set<std::string>{"name", "description", "type", "status", "csr", "csr_origin", "cert", "api_key",
                                   "created_at", "updated_at"}));
  acc.ID = SomeUUID();
  EXPECT_EQ(AccountMapper().SQLValues(acc)->size(), 11u);
  // Once the key is set it comes along whatever fields are named, so naming UpdatedAt alone yields
  // two columns. Naming the key itself does not add it twice.
  EXPECT_EQ(Keys(*AccountMapper().SQLValues(acc, {"UpdatedAt"})), (std::set<std::string>{"id", "updated_at"}));
  EXPECT_EQ(Keys(*AccountMapper().SQLValues(acc, {"ID"})), (std::set<std::string>{"id"}));

  Actor actor;
  actor.ID = SomeUUID();
  EXPECT_EQ(Keys(*ActorMapper().SQLValues(actor, {"Online", "LastSeen"})),
            (std::set<std::string>{"id", "online", "last_seen"}));
  // Column names and other spellings are not field names.
  EXPECT_EQ(Keys(*ActorMapper().SQLValues(actor, {"online", "last_seen", "ONLINE"})), (std::set<std::string>{"id"}));

  ProcessState ps;
  EXPECT_EQ(ProcessStateMapper().SQLValues(ps)->size(), 11u);
  // The same rule holds where the key is not called id: an unset process_id is dropped, leaving
  // eleven of the twelve columns.
  EXPECT_EQ(ProcessStateMapper().SQLValues(ps)->count("process_id"), 0u);
  ps.ProcessID = SomeUUID();
  EXPECT_EQ(Keys(*ProcessStateMapper().SQLValues(ps, {"PMLevel", "PMStatus", "PMComment", "PMChanged", "ProcessID"})),
            (std::set<std::string>{"process_id", "pm_level", "pm_status", "pm_comment", "pm_changed"}));

  ProcessLogEntry ple;
  // An integer key follows the rule too, with a nonzero value counting as set.
  ple.ID = 7;
  ple.LogProcessed = true;
  EXPECT_EQ(Keys(*ProcessLogEntryMapper().SQLValues(ple, {"LogProcessed", "ProcessingError"})),
            (std::set<std::string>{"id", "log_processed", "processing_error"}));

  Event ev;
  // A fresh event has no id to write, which leaves the column out of the values altogether instead
  // of writing a zero.
  EXPECT_EQ(EventMapper().SQLValues(ev)->count("id"), 0u);
  ev.ID = 3;
  EXPECT_EQ(EventMapper().SQLValues(ev)->at("id").Text(), "3");
}

TEST(MapperTest, WrittenForms) {
  LogEntry le;
  le.Level = vesk::WARNING;
  auto lv = LogEntryMapper().SQLValues(le);
  // A log entry's level is stored as the enumeration's number, while pm_level below stores the
  // same enumeration by name. Swapping the two forms would break comparisons made through
  // LevelColumnRef and EnumColumnRef.
  EXPECT_EQ(lv->at("level").Text(), "1");
  EXPECT_TRUE(lv->at("process_id").is_null());
  EXPECT_TRUE(lv->at("envelope_id").is_null());
  EXPECT_FALSE(lv->at("text").Text()->empty());  // bytea hex form "\x"

  ProcessState ps;
  ps.PMLevel = vesk::WARNING;
  ps.PMStatus = vesk::PMProcess_Status_OPENED;
  auto pv = ProcessStateMapper().SQLValues(ps);
  EXPECT_EQ(pv->at("pm_level").Text(), "WARNING");
  EXPECT_EQ(pv->at("pm_status").Text(), "OPENED");
  EXPECT_TRUE(pv->at("response").is_null());

  Process p;
  auto prv = ProcessMapper().SQLValues(p);
  // An unset pipeline_id is written as the all-zero UUID, not as NULL, whereas group_id and
  // replay_of become NULL when unset. Conditions looking for a missing value have to use the
  // matching form.
  EXPECT_EQ(prv->at("pipeline_id").Text(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(prv->at("group_id").is_null());
  EXPECT_TRUE(prv->at("replay_of").is_null());

  Envelope env;
  env.Status = storage::EnvelopeStorageReceptionComplete;
  EXPECT_EQ(EnvelopeMapper().SQLValues(env)->at("status").Text(), "complete");

  // The API key is a credential: bound, but redacted in the statement log.
  Account acc;
  acc.APIKey = "k3y";
  auto av = AccountMapper().SQLValues(acc);
  EXPECT_TRUE(av->at("api_key").is_secret());
  EXPECT_EQ(av->at("api_key").Text(), "k3y");
  EXPECT_EQ(av->at("api_key").LogText(), "[redacted]");

  Actor actor;
  EXPECT_TRUE(ActorMapper().SQLValues(actor)->at("account_id").is_null());
  // The flag beside the UUID marks it as present; a default AccountID, as checked just above, is
  // written as NULL.
  actor.AccountID = {SomeUUID(), true};
  EXPECT_EQ(ActorMapper().SQLValues(actor)->at("account_id").Text(), SomeUUID().String());
}

// One value without a text form makes SQLValues return an error in place of the map, so no partly
// converted record reaches a statement. The message carries the number, since there is no name to
// print.
TEST(MapperTest, EnumWithoutTextFormFailsTheWholeOperation) {
  Account acc;
  acc.Type = static_cast<vesk::Account_Type>(99);
  auto v = AccountMapper().SQLValues(acc);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "Invalid Account_Type value: 99");
  ProcessState ps;
  ps.PMStatus = static_cast<vesk::PMProcess_Status>(42);
  EXPECT_EQ(ProcessStateMapper().SQLValues(ps).error().message(), "Invalid PMProcess_Status value: 42");
}

// The first half of the message comes from the mapper and the second from the record passed in, so
// both sides of a mix-up can be read from it.
TEST(MapperTest, WrongRecordType) {
  Actor actor;
  auto v = AccountMapper().SQLValues(actor);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(),
            "Wrong struct type passed to the mapper. Expected &Account{}, got vesk::sqlmodel::Actor");
  ProcessState ps;
  EXPECT_EQ(RouteMapper().SQLValues(ps).error().message(),
            "Wrong struct type passed to the mapper. Expected &Route{}, got vesk::sqlmodel::ProcessState");
  EXPECT_FALSE(AccountMapper().PKey(actor).ok());
  // The returned error converts to true when there is one, so EXPECT_TRUE means the call was
  // refused.
  EXPECT_TRUE(AccountMapper().LoadAutoIncrementPKeyValue(actor, 1));
}

TEST(MapperTest, LoadAutoIncrementPKeyValue) {
  Account a;
  Actor ac;
  Envelope e;
  Pipeline p;
  Process pr;
  ProcessState ps;
  // The records are declared before this array because its entries refer to them.
  const std::pair<const Mapper*, RecordRef> uuid_keyed[] = {
      {&AccountMapper(), a}, {&ActorMapper(), ac},   {&EnvelopeMapper(), e},
      {&PipelineMapper(), p}, {&ProcessMapper(), pr}, {&ProcessStateMapper(), ps},
  };
  // Matched to the array above by index, so both must be kept in the same order.
  const char* want[] = {"Account", "Actor", "Envelope", "Pipeline", "Process", "ProcessState"};
  for (size_t i = 0; i < std::size(uuid_keyed); ++i) {
    auto err = uuid_keyed[i].first->LoadAutoIncrementPKeyValue(uuid_keyed[i].second, 42);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), std::string(want[i]) + " has no auto increment column in its pkey");
  }
  Route r;
  // No error here, and the number must land in the caller's own record: 42 is read back from r.ID.
  EXPECT_FALSE(RouteMapper().LoadAutoIncrementPKeyValue(r, 42));
  EXPECT_EQ(r.ID, 42);
}

TEST(MapperTest, PKeyClause) {
  ProcessState ps;
  ps.ProcessID = SomeUUID();
  // The key read by PKey is fed straight into PKeyClause, which turns it into a bound condition on
  // the qualified column.
  auto st = ProcessStateMapper().PKeyClause(*ProcessStateMapper().PKey(ps))->Build();
  EXPECT_EQ(st.sql, "\"process_state\".\"process_id\" = $1");
  ASSERT_EQ(st.bindings.size(), 1u);
  EXPECT_EQ(st.bindings[0].Text(), SomeUUID().String());

  // An expression is used as it is.
  auto ex = AccountMapper().PKeyClause(std::vector<Expr>{Expr::SQL("\"actor\".\"account_id\"")})->Build();
  EXPECT_EQ(ex.sql, "\"account\".\"id\" = \"actor\".\"account_id\"");
  EXPECT_TRUE(ex.bindings.empty());

  // An empty key is an error in both overloads, so no clause without a condition can come out of
  // it.
  EXPECT_FALSE(AccountMapper().PKeyClause(sqldb::Params{}).ok());
  EXPECT_FALSE(AccountMapper().PKeyClause(std::vector<Expr>{}).ok());
}

TEST(QueryTest, ValuesOnlyBecomePlaceholders) {
  Model m = NewModel();
  // Text that would change the statement if it were spliced in; it may turn up in the bindings but
  // not in the SQL.
  const std::string evil = "'); DROP TABLE account; --";
  auto st = SelectBuilder(m.Account.GetMapper())
                .Where(m.Account.Name.Eq(evil) || m.Account.APIKey.In({evil, "x"}))
                .Where(m.Account.Status.Eq(vesk::Account_Status_ENABLED))
                .OrderBy(m.Account.CreatedAt.Desc())
                .Limit(10)
                .Offset(5)
                .Build();
  EXPECT_EQ(st.sql.find("DROP"), std::string::npos) << st.sql;
  EXPECT_EQ(st.sql,
            "SELECT \"account\".\"name\", \"account\".\"description\", \"account\".\"type\", \"account\".\"status\", "
            "\"account\".\"csr\", \"account\".\"csr_origin\", \"account\".\"cert\", \"account\".\"api_key\", "
            "\"account\".\"id\", \"account\".\"created_at\", \"account\".\"updated_at\" FROM \"account\" WHERE "
            "((\"account\".\"name\" = $1) OR (\"account\".\"api_key\" IN ($2, $3))) AND (\"account\".\"status\" = $4) "
            "ORDER BY \"account\".\"created_at\" DESC LIMIT $5 OFFSET $6");
  // Bindings follow placeholder order: the name is $1, the IN list $2 and $3, the status $4, the
  // limit $5 and the offset $6. The repeated string is bound twice, which puts ENABLED at index 3
  // and 10 at index 4.
  ASSERT_EQ(st.bindings.size(), 6u);
  EXPECT_EQ(st.bindings[0].Text(), evil);
  EXPECT_EQ(st.bindings[3].Text(), "ENABLED");
  EXPECT_EQ(st.bindings[4].Text(), "10");

  EXPECT_EQ(m.LogEntry.Level.Eq(vesk::ERROR).Build().bindings[0].Text(), "2");
  // Empty lists still give valid SQL with the logical meaning one expects: membership of nothing
  // is FALSE, and a conjunction of nothing is TRUE.
  EXPECT_EQ(m.Account.Name.In({}).Build().sql, "FALSE");
  EXPECT_EQ(And({}).Build().sql, "TRUE");

  auto del = DeleteWhere(AccountTable(), {m.Account.Name.Eq(evil)});
  EXPECT_EQ(del.sql, "DELETE FROM \"account\" WHERE \"account\".\"name\" = $1");
  auto upd = UpdateWhere(ActorTable(), {{m.Actor.Online, false}}, {m.Actor.Online.Eq(true)});
  // Numbering runs on from SET into WHERE, and only the WHERE column is qualified by its table.
  EXPECT_EQ(upd.sql, "UPDATE \"actor\" SET \"online\" = $1 WHERE \"actor\".\"online\" = $2");
}

TEST(QueryTest, InsertAndUpdateStatements) {
  Route r;
  r.ProcessID = SomeUUID();
  r.Source = "x'; --";
  auto ins = InsertStatement(RouteMapper(), r, true);
  ASSERT_TRUE(ins.ok());
  // The unset id is missing from the column list and asked back through RETURNING. Columns appear
  // in name order, not in the order of the model's fields.
  EXPECT_EQ(ins->sql, "INSERT INTO \"route\" (\"envelope_id\", \"process_id\", \"source\") VALUES ($1, $2, $3) "
                      "RETURNING \"id\"");
  r.ID = 9;
  auto upd = UpdateStatement(RouteMapper(), r, {"Source"});
  // The key is bound twice, once in SET, where it comes with the chosen field, and once in WHERE.
  EXPECT_EQ(upd->sql, "UPDATE \"route\" SET \"id\" = $1, \"source\" = $2 WHERE \"route\".\"id\" = $3");
  auto del = DeleteStatement(RouteMapper(), r);
  EXPECT_EQ(del->sql, "DELETE FROM \"route\" WHERE \"route\".\"id\" = $1");
}

TEST(ActorTest, ToAPI) {
  Actor a;
  a.ID = SomeUUID();
  a.Name = "w1";
  a.Kind = vesk::Actor_Kind_WORKER;
  a.Status = vesk::Actor_Status_ENABLED;
  // Description and Online are set only so that the checks below can show they are not carried
  // over.
  a.Description = "not copied";
  a.Online = true;
  auto r = a.ToAPI();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id(), SomeUUID().ToBytes());
  EXPECT_EQ(r->name(), "w1");
  EXPECT_EQ(r->kind(), vesk::Actor_Kind_WORKER);
  // An actor with no role set still yields one entry, an empty string, so the list is not empty.
  ASSERT_EQ(r->roles_size(), 1);
  EXPECT_EQ(r->roles(0), "");
  EXPECT_EQ(r->config_size(), 0);
  EXPECT_EQ(r->description(), "");
  EXPECT_FALSE(r->online());

  // Three spellings of no configuration, all of which must convert without error to zero entries.
  for (const char* empty : {"", "[]", "null"}) {
    a.Config = empty;
    ASSERT_TRUE(a.ToAPI().ok()) << empty;
    EXPECT_EQ(a.ToAPI()->config_size(), 0) << empty;
  }
  // The second entry has no value key, which must read as an empty value and not as a failure.
  a.Config = R"([{"key":"k","value":"v"},{"key":"only"}])";
  auto c = a.ToAPI();
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->config_size(), 2);
  EXPECT_EQ(c->config(0).value(), "v");
  EXPECT_EQ(c->config(1).key(), "only");
  EXPECT_EQ(c->config(1).value(), "");
  // Cut-off JSON fails the whole conversion instead of returning an actor without its
  // configuration.
  a.Config = R"([{"key":"k")";
  EXPECT_FALSE(a.ToAPI().ok());
  a.ID = api::UUID();
  a.Config = "";
  // An unset ID becomes empty bytes, not sixteen zero bytes.
  EXPECT_EQ(a.ToAPI()->id(), "");
}

}  // namespace
}  // namespace vesk::sqlmodel
