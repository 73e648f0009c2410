// The thirteen table descriptions. They follow the row records' fields
// (VARCHAR(255) for texts and enumeration texts, TEXT for long texts, ...)
// and differ from the migrated tables in small, harmless ways (declared
// types, a few foreign keys, constraint names); only migrations shape the
// database.
#include "storage/sql/model/model.h"

namespace vesk::sqlmodel {
namespace {

// Shorthand for one column, so that the tables below read as lists of name and kind. Make turns it
// into a full ColumnDesc; the two flags stay false unless an entry sets them, as kID and kAutoID
// do.
struct Col {
  const char* name;
  // A kind fixes both the declared type and whether NULL is allowed, so kUUID and kNullUUID differ
  // only in the constraint.
  enum Kind { kVarchar, kText, kUUID, kNullUUID, kTime, kNullTime, kBool, kBigint, kUnsigned, kChecksum, kBlob } kind;
  bool pkey = false;
  bool autoinc = false;
};

// Starts from an empty ColumnDesc and fills it by kind. The switch has no default, so a new kind
// needs its own case here, or its column keeps an empty type name.
ColumnDesc Make(const std::string& table, const Col& c) {
  ColumnDesc d;
  d.name = c.name;
  d.table = table;
  bool nullable = false;
  switch (c.kind) {
    case Col::kVarchar:
      // The one kind with a size; the others leave it unset.
      d.type = {"VARCHAR", 255, false};
      break;
    case Col::kText:
      d.type = {"TEXT", std::nullopt, false};
      break;
    case Col::kUUID:
      d.type = {"UUID", std::nullopt, false};
      break;
    case Col::kNullUUID:
      d.type = {"UUID", std::nullopt, false};
      nullable = true;
      break;
    case Col::kTime:
      d.type = {"TIMESTAMP", std::nullopt, false};
      break;
    case Col::kNullTime:
      d.type = {"TIMESTAMP", std::nullopt, false};
      nullable = true;
      break;
    case Col::kBool:
      d.type = {"BOOLEAN", std::nullopt, false};
      break;
    case Col::kBigint:
      d.type = {"BIGINT", std::nullopt, false};
      break;
    case Col::kUnsigned:
      // Same BIGINT as above, with the unsigned flag, matching uint64_t fields such as ItemCount
      // and Batch.
      d.type = {"BIGINT", std::nullopt, true};
      break;
    case Col::kChecksum:
      d.type = {"INT", std::nullopt, true};
      break;
    case Col::kBlob:
      d.type = {"BLOB", std::nullopt, false};
      break;
  }
  d.constraints = {nullable ? "NULL" : "NOT NULL"};
  d.primary_key = c.pkey;
  d.auto_increment = c.autoinc;
  return d;
}

// Stamps the table name into each column, then hands the columns over in the order given, from
// which TableDesc takes its primary key order.
TableDesc Build(const std::string& name, std::initializer_list<Col> cols, std::optional<UniqueKeyDesc> unique,
                std::vector<ForeignKeyDesc> fks) {
  std::vector<ColumnDesc> ds;
  for (const auto& c : cols) ds.push_back(Make(name, c));
  return TableDesc(name, std::move(ds), std::move(unique), std::move(fks));
}

// Covers single-column keys only, wrapping each name in a one-element list. The update action is
// fixed to kNone, so callers choose just what happens on delete.
ForeignKeyDesc FK(std::string col, std::string table, std::string ref, FKAction on_delete) {
  return ForeignKeyDesc{{std::move(col)}, std::move(table), {std::move(ref)}, FKAction::kNone, on_delete};
}

// Shared by the tables whose records embed sqldb::Base. The UUID key is not auto-increment, so its
// value has to come with the insert.
const Col kID{"id", Col::kUUID, true};
const Col kCreatedAt{"created_at", Col::kTime};
const Col kUpdatedAt{"updated_at", Col::kNullTime};
// Key of the tables with an int64_t ID, numbered by the database instead of by the record.
const Col kAutoID{"id", Col::kBigint, true, true};

}  // namespace

// Like the functions below, builds its description on the first call and returns that same object
// afterwards, so callers can keep the reference. C++ runs the initialization of a local static
// once, even with several threads calling.
const TableDesc& AccountTable() {
  static const TableDesc t = Build("account",
                                   {{"name", Col::kVarchar},
                                    {"description", Col::kVarchar},
                                    {"type", Col::kVarchar},
                                    {"status", Col::kVarchar},
                                    {"csr", Col::kText},
                                    {"csr_origin", Col::kVarchar},
                                    {"cert", Col::kText},
                                    {"api_key", Col::kVarchar},
                                    kID,
                                    kCreatedAt,
                                    kUpdatedAt},
                                   UniqueKeyDesc{{"name"}}, {});
  return t;
}

// account_id has to be nullable for kSetNull to work: deleting an account is described as leaving
// its actors behind without one.
const TableDesc& ActorTable() {
  static const TableDesc t = Build("actor",
                                   {{"name", Col::kVarchar},
                                    {"description", Col::kVarchar},
                                    {"account_id", Col::kNullUUID},
                                    {"kind", Col::kVarchar},
                                    {"role", Col::kVarchar},
                                    {"status", Col::kVarchar},
                                    {"online", Col::kBool},
                                    {"unresponsive", Col::kBool},
                                    {"last_seen", Col::kTime},
                                    {"config", Col::kVarchar},
                                    kID,
                                    kCreatedAt,
                                    kUpdatedAt},
                                   UniqueKeyDesc{{"name"}}, {FK("account_id", "account", "id", FKAction::kSetNull)});
  return t;
}

// event_ids is TEXT because the joined list grows with the envelope: seven UUIDs of 36 characters
// and six commas already make 258, more than VARCHAR(255) holds.
const TableDesc& EnvelopeTable() {
  static const TableDesc t = Build("envelope",
                                   {{"types_known", Col::kBool},
                                    {"event_ids", Col::kText},
                                    {"status", Col::kVarchar},
                                    {"error", Col::kVarchar},
                                    kID,
                                    kCreatedAt,
                                    kUpdatedAt},
                                   std::nullopt, {});
  return t;
}

// Two ids are in play: id numbers the row, event_id is the event's UUID. The UUID is unique only
// within an envelope, so the same event may occur in several envelopes.
const TableDesc& EventTable() {
  static const TableDesc t = Build("event",
                                   {kAutoID,
                                    {"envelope_id", Col::kUUID},
                                    {"event_id", Col::kUUID},
                                    {"event_type", Col::kVarchar},
                                    {"status", Col::kVarchar},
                                    {"item_count", Col::kUnsigned},
                                    {"checksum", Col::kChecksum},
                                    {"validator", Col::kVarchar}},
                                   UniqueKeyDesc{{"envelope_id", "event_id"}},
                                   {FK("envelope_id", "envelope", "id", FKAction::kCascade)});
  return t;
}

// event_id here is a BIGINT that refers to event.id, the row number, and not to the UUID column
// event.event_id. As described, deleting an envelope cascades to its events and from there to
// their items.
const TableDesc& ItemTable() {
  static const TableDesc t = [] {
    TableDesc d = Build("item",
                        {kAutoID,
                         {"event_id", Col::kBigint},
                         {"batch", Col::kUnsigned},
                         {"index_", Col::kBigint},
                         {"data", Col::kBlob}},
                        std::nullopt, {FK("event_id", "event", "id", FKAction::kCascade)});
    // The index has to be added after Build, which takes no indexes, hence the lambda around the
    // static. Its name comes out as i_event_id_index_, the last underscore being part of the
    // column name.
    d.AddIndex({"event_id", "index_"});
    return d;
  }();
  return t;
}

// The three UUIDs are nullable, so an entry may concern no envelope, actor or process. process_id
// carries no foreign key here, unlike the other two.
const TableDesc& LogEntryTable() {
  static const TableDesc t = [] {
    TableDesc d = Build("log_entry",
                        {kAutoID,
                         {"envelope_id", Col::kNullUUID},
                         {"actor_id", Col::kNullUUID},
                         {"process_id", Col::kNullUUID},
                         {"node_id", Col::kVarchar},
                         {"time", Col::kTime},
                         {"level", Col::kVarchar},
                         {"text", Col::kText}},
                        std::nullopt,
                        {FK("envelope_id", "envelope", "id", FKAction::kNone),
                         FK("actor_id", "actor", "id", FKAction::kNone)});
    d.AddIndex({"envelope_id", "actor_id"});
    d.AddIndex({"process_id", "level"});
    return d;
  }();
  return t;
}

// A name may repeat as long as the version differs; the pair is what must be unique.
const TableDesc& PipelineTable() {
  static const TableDesc t = Build("pipeline",
                                   {{"name", Col::kVarchar},
                                    {"version", Col::kVarchar},
                                    {"description", Col::kVarchar},
                                    {"status", Col::kVarchar},
                                    {"edges", Col::kText},
                                    kID,
                                    kCreatedAt,
                                    kUpdatedAt},
                                   UniqueKeyDesc{{"name", "version"}}, {});
  return t;
}

// node_id is unique within its pipeline only. The foreign key is described without a delete
// action, so it does not remove nodes along with their pipeline.
const TableDesc& GraphNodeTable() {
  static const TableDesc t = Build("graph_node",
                                   {kAutoID,
                                    {"pipeline_id", Col::kUUID},
                                    {"node_id", Col::kVarchar},
                                    {"type", Col::kVarchar},
                                    {"actor_ids", Col::kVarchar},
                                    {"actors", Col::kVarchar},
                                    {"roles", Col::kVarchar},
                                    {"role_broadcast", Col::kBool},
                                    {"source_match_event_types", Col::kVarchar},
                                    {"source_match_by_actor", Col::kBool},
                                    {"inputs", Col::kText},
                                    {"outputs", Col::kText}},
                                   UniqueKeyDesc{{"pipeline_id", "node_id"}},
                                   {FK("pipeline_id", "pipeline", "id", FKAction::kNone)});
  return t;
}

// group_id and replay_of point back into this table and are nullable, so a process can stand
// alone. pipeline_id has no foreign key: it holds zeros while no pipeline matched, and such a key
// would demand a pipeline row with that id.
const TableDesc& ProcessTable() {
  static const TableDesc t = Build("process",
                                   {{"group_id", Col::kNullUUID},
                                    {"trigger_emitter_id", Col::kUUID},
                                    {"trigger_envelope_id", Col::kUUID},
                                    {"replay_of", Col::kNullUUID},
                                    {"pipeline_id", Col::kUUID},
                                    {"source_node_id", Col::kVarchar},
                                    {"source_slot_id", Col::kVarchar},
                                    kID,
                                    kCreatedAt,
                                    kUpdatedAt},
                                   std::nullopt,
                                   {FK("group_id", "process", "id", FKAction::kNone),
                                    FK("trigger_emitter_id", "actor", "id", FKAction::kNone),
                                    FK("trigger_envelope_id", "envelope", "id", FKAction::kNone),
                                    FK("replay_of", "process", "id", FKAction::kNone)});
  return t;
}

const TableDesc& ProcessLogEntryTable() {
  static const TableDesc t = Build("process_log_entry",
                                   {kAutoID,
                                    {"timestamp", Col::kTime},
                                    {"process_id", Col::kUUID},
                                    {"data", Col::kText},
                                    {"log_processed", Col::kBool},
                                    {"processing_error", Col::kBool}},
                                   std::nullopt, {FK("process_id", "process", "id", FKAction::kCascade)});
  return t;
}

// process_id is both primary key and foreign key, so a process has at most one state row and needs
// no generated id. response is a plain nullable UUID without a foreign key.
const TableDesc& ProcessStateTable() {
  static const TableDesc t = Build("process_state",
                                   {{"process_id", Col::kUUID, true},
                                    {"status", Col::kVarchar},
                                    {"status_changed", Col::kTime},
                                    {"status_reason", Col::kText},
                                    {"node_states", Col::kText},
                                    {"node_states_changed", Col::kTime},
                                    {"response", Col::kNullUUID},
                                    {"result_acked", Col::kBool},
                                    {"pm_level", Col::kVarchar},
                                    {"pm_status", Col::kVarchar},
                                    {"pm_comment", Col::kVarchar},
                                    {"pm_changed", Col::kTime}},
                                   std::nullopt, {FK("process_id", "process", "id", FKAction::kCascade)});
  return t;
}

// source takes part in the unique key as text, so two JSON spellings of one reference count as
// different sources.
const TableDesc& RouteTable() {
  static const TableDesc t = Build("route",
                                   {kAutoID,
                                    {"process_id", Col::kUUID},
                                    {"source", Col::kText},
                                    {"envelope_id", Col::kUUID}},
                                   UniqueKeyDesc{{"process_id", "source", "envelope_id"}},
                                   {FK("process_id", "process", "id", FKAction::kCascade)});
  return t;
}

// The unique key lets one route reach the same actor several times, as long as node or input
// differs. Targets go with their route, and so with its process, while actor_id has no delete
// action.
const TableDesc& RouteTargetTable() {
  static const TableDesc t = Build("route_target",
                                   {kAutoID,
                                    {"route_id", Col::kBigint},
                                    {"actor_id", Col::kUUID},
                                    {"node_id", Col::kVarchar},
                                    {"input", Col::kVarchar}},
                                   UniqueKeyDesc{{"route_id", "actor_id", "node_id", "input"}},
                                   {FK("route_id", "route", "id", FKAction::kCascade),
                                    FK("actor_id", "actor", "id", FKAction::kNone)});
  return t;
}

}  // namespace vesk::sqlmodel
