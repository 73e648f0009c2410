/*
 * Assembles the typed column references used to build queries and the registry that finds a mapper
 * by record type. NewModel creates one shared Meta and passes it to each table's builder, which
 * registers its mapper there before wrapping the table's columns. Meta stores plain pointers,
 * which stay valid because the mappers live as long as the program. Separately, an actor record
 * can be converted into its API message, with its JSON configuration checked on the way.
 */
#include "storage/sql/model/model.h"

#include <nlohmann/json.hpp>

namespace vesk::sqlmodel {

// Matches the exact type that a mapper reports from StructType; returns null for a type that was
// never registered.
const Mapper* Meta::Find(std::type_index t) const {
  auto it = mappers.find(t);
  return it == mappers.end() ? nullptr : it->second;
}

// Meant to run once per mapper: a second call would replace the same map entry but append the
// table to `tables` again. That list keeps the order of registration.
void Meta::Register(const Mapper& m) {
  tables.push_back(m.Table());
  mappers[m.StructType()] = &m;
}

namespace {
const Mapper& Registered(Meta& meta, const Mapper& m) {
  meta.Register(m);
  return m;
}
ColumnRef Col(const Mapper& m, const char* name) { return ColumnRef(m.Table().Column(name)); }
// E cannot be deduced from the arguments and has to match the enumeration the mapper uses for that
// column.
template <class E>
EnumColumnRef<E> EnumCol(const Mapper& m, const char* name) {
  return EnumColumnRef<E>(m.Table().Column(name));
}
}  // namespace

// The initialisers are matched to AccountModel by position. Most of them have the same type, so
// swapping two would still compile and silently point a member at the wrong column; the other
// builders share this hazard.
AccountModel NewAccountModel(Meta& meta) {
  const Mapper& m = Registered(meta, AccountMapper());
  return {&m,
          Col(m, "name"),
          Col(m, "description"),
          EnumCol<vesk::Account_Type>(m, "type"),
          EnumCol<vesk::Account_Status>(m, "status"),
          Col(m, "csr"),
          EnumCol<vesk::Account_CSROrigin>(m, "csr_origin"),
          Col(m, "cert"),
          Col(m, "api_key"),
          Col(m, "id"),
          Col(m, "created_at"),
          Col(m, "updated_at")};
}

ActorModel NewActorModel(Meta& meta) {
  const Mapper& m = Registered(meta, ActorMapper());
  return {&m,
          Col(m, "name"),
          Col(m, "description"),
          Col(m, "account_id"),
          EnumCol<vesk::Actor_Kind>(m, "kind"),
          Col(m, "role"),
          EnumCol<vesk::Actor_Status>(m, "status"),
          Col(m, "online"),
          Col(m, "unresponsive"),
          Col(m, "last_seen"),
          Col(m, "config"),
          Col(m, "id"),
          Col(m, "created_at"),
          Col(m, "updated_at")};
}

// The status needs a ReceptionColumnRef, matching the Reception spec in the mapper, because its
// text form differs from that of the bus enumerations.
EnvelopeModel NewEnvelopeModel(Meta& meta) {
  const Mapper& m = Registered(meta, EnvelopeMapper());
  return {&m,
          Col(m, "types_known"),
          Col(m, "event_ids"),
          ReceptionColumnRef(m.Table().Column("status")),
          Col(m, "error"),
          Col(m, "id"),
          Col(m, "created_at"),
          Col(m, "updated_at")};
}

EventModel NewEventModel(Meta& meta) {
  const Mapper& m = Registered(meta, EventMapper());
  return {&m,
          Col(m, "id"),
          Col(m, "envelope_id"),
          Col(m, "event_id"),
          Col(m, "event_type"),
          ReceptionColumnRef(m.Table().Column("status")),
          Col(m, "item_count"),
          Col(m, "checksum"),
          Col(m, "validator")};
}

ItemModel NewItemModel(Meta& meta) {
  const Mapper& m = Registered(meta, ItemMapper());
  return {&m, Col(m, "id"), Col(m, "event_id"), Col(m, "batch"), Col(m, "index_"), Col(m, "data")};
}

// The level uses LevelColumnRef because this table stores the level's number, not its name.
LogEntryModel NewLogEntryModel(Meta& meta) {
  const Mapper& m = Registered(meta, LogEntryMapper());
  return {&m,
          Col(m, "id"),
          Col(m, "envelope_id"),
          Col(m, "actor_id"),
          Col(m, "process_id"),
          Col(m, "node_id"),
          Col(m, "time"),
          LevelColumnRef(m.Table().Column("level")),
          Col(m, "text")};
}

PipelineModel NewPipelineModel(Meta& meta) {
  const Mapper& m = Registered(meta, PipelineMapper());
  return {&m,
          Col(m, "name"),
          Col(m, "version"),
          Col(m, "description"),
          EnumCol<vesk::PipelineInfo_Status>(m, "status"),
          Col(m, "edges"),
          Col(m, "id"),
          Col(m, "created_at"),
          Col(m, "updated_at")};
}

GraphNodeModel NewGraphNodeModel(Meta& meta) {
  const Mapper& m = Registered(meta, GraphNodeMapper());
  return {&m,
          Col(m, "id"),
          Col(m, "pipeline_id"),
          Col(m, "node_id"),
          Col(m, "type"),
          Col(m, "actor_ids"),
          Col(m, "actors"),
          Col(m, "roles"),
          Col(m, "role_broadcast"),
          Col(m, "source_match_event_types"),
          Col(m, "source_match_by_actor"),
          Col(m, "inputs"),
          Col(m, "outputs")};
}

ProcessModel NewProcessModel(Meta& meta) {
  const Mapper& m = Registered(meta, ProcessMapper());
  return {&m,
          Col(m, "group_id"),
          Col(m, "trigger_emitter_id"),
          Col(m, "trigger_envelope_id"),
          Col(m, "replay_of"),
          Col(m, "pipeline_id"),
          Col(m, "source_node_id"),
          Col(m, "source_slot_id"),
          Col(m, "id"),
          Col(m, "created_at"),
          Col(m, "updated_at")};
}

RouteModel NewRouteModel(Meta& meta) {
  const Mapper& m = Registered(meta, RouteMapper());
  return {&m, Col(m, "id"), Col(m, "process_id"), Col(m, "source"), Col(m, "envelope_id")};
}

RouteTargetModel NewRouteTargetModel(Meta& meta) {
  const Mapper& m = Registered(meta, RouteTargetMapper());
  return {&m, Col(m, "id"), Col(m, "route_id"), Col(m, "actor_id"), Col(m, "node_id"), Col(m, "input")};
}

ProcessLogEntryModel NewProcessLogEntryModel(Meta& meta) {
  const Mapper& m = Registered(meta, ProcessLogEntryMapper());
  return {&m,
          Col(m, "id"),
          Col(m, "timestamp"),
          Col(m, "process_id"),
          Col(m, "data"),
          Col(m, "log_processed"),
          Col(m, "processing_error")};
}

// pm_level has the same enumeration type as the level of a log entry but is stored as text, hence
// EnumCol instead of LevelColumnRef.
ProcessStateModel NewProcessStateModel(Meta& meta) {
  const Mapper& m = Registered(meta, ProcessStateMapper());
  return {&m,
          Col(m, "process_id"),
          EnumCol<vesk::Process_Status>(m, "status"),
          Col(m, "status_changed"),
          Col(m, "status_reason"),
          Col(m, "node_states"),
          Col(m, "node_states_changed"),
          Col(m, "response"),
          Col(m, "result_acked"),
          EnumCol<vesk::LogLevel>(m, "pm_level"),
          EnumCol<vesk::PMProcess_Status>(m, "pm_status"),
          Col(m, "pm_comment"),
          Col(m, "pm_changed")};
}

// The calls below fix the order of Meta's table list, from Account to LogEntry, so moving one
// changes what code walking that list sees. A new table needs a call here, or Find will not know
// its record type.
Model NewModel() {
  Model model;
  model.Meta = std::make_shared<sqlmodel::Meta>();
  auto& meta = *model.Meta;
  model.Account = NewAccountModel(meta);
  model.Actor = NewActorModel(meta);
  model.Envelope = NewEnvelopeModel(meta);
  model.Event = NewEventModel(meta);
  model.Item = NewItemModel(meta);
  model.Process = NewProcessModel(meta);
  model.ProcessLogEntry = NewProcessLogEntryModel(meta);
  model.ProcessState = NewProcessStateModel(meta);
  model.Route = NewRouteModel(meta);
  model.RouteTarget = NewRouteTargetModel(meta);
  model.Pipeline = NewPipelineModel(meta);
  model.GraphNode = NewGraphNodeModel(meta);
  model.LogEntry = NewLogEntryModel(meta);
  return model;
}

// Copies the identity, name, kind, role and status, then expands the stored configuration text.
// Errors are returned in place of the message, so a half-filled one never reaches the caller.
utils::Result<vesk::Actor> Actor::ToAPI() const {
  vesk::Actor out;
  out.set_id(ID.ToBytes());
  out.set_name(Name);
  out.set_kind(Kind);
  // The record has a single role while the message has a list, so the list gets exactly one entry.
  out.add_roles(Role);
  out.set_status(Status);
  // Empty text means no configuration; it is skipped because the JSON parser throws on empty
  // input.
  if (!Config.empty()) {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(Config);
    } catch (const std::exception& e) {
      return utils::Error::New(e.what());
    }
    // A JSON null counts as no configuration as well; any other value that is not an array is an
    // error.
    if (!j.is_null()) {
      if (!j.is_array()) return utils::Error::New("actor configuration is not a JSON array");
      for (const auto& e : j) {
        if (!e.is_object()) return utils::Error::New("actor configuration entry is not a JSON object");
        auto* c = out.add_config();
        // Copies one optional text member. A missing or null member is accepted and leaves the
        // target untouched, and false means a value of another type: {"key":"a"} yields key "a"
        // with an empty value, while {"key":5} is refused.
        auto text = [&](const char* k, std::string* dst) -> bool {
          auto it = e.find(k);
          if (it == e.end() || it->is_null()) return true;
          if (!it->is_string()) return false;
          *dst = it->get<std::string>();
          return true;
        };
        if (!text("key", c->mutable_key()) || !text("value", c->mutable_value()))
          return utils::Error::New("actor configuration entry member is not a text");
      }
    }
  }
  return out;
}

}  // namespace vesk::sqlmodel
