#pragma once
// The schema model: the thirteen mapped tables' descriptions, their row
// mappers and table models (a mapper plus one column reference per field,
// from which queries and conditions are built).
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "storage/sql/model/mapper.h"
#include "storage/sql/model/query.h"
#include "storage/sql/model/records.h"
#include "storage/sql/model/table.h"

namespace vesk::sqlmodel {

// The shared table descriptions, made once and never changed.
const TableDesc& AccountTable();
const TableDesc& ActorTable();
const TableDesc& EnvelopeTable();
const TableDesc& EventTable();
const TableDesc& ItemTable();
const TableDesc& LogEntryTable();
const TableDesc& PipelineTable();
const TableDesc& GraphNodeTable();
const TableDesc& ProcessTable();
const TableDesc& RouteTable();
const TableDesc& RouteTargetTable();
const TableDesc& ProcessLogEntryTable();
const TableDesc& ProcessStateTable();

// Schema metadata: copies of the registered tables' descriptions, in
// registration order, and the mappers filed by record type.
struct Meta {
  std::vector<TableDesc> tables;
  std::unordered_map<std::type_index, const Mapper*> mappers;

  // The mapper of a record type, nullptr when none is registered.
  const Mapper* Find(std::type_index t) const;
  void Register(const Mapper& m);
};

// The stateless mappers (one instance each serves every caller).
const Mapper& AccountMapper();
const Mapper& ActorMapper();
const Mapper& EnvelopeMapper();
const Mapper& EventMapper();
const Mapper& ItemMapper();
const Mapper& LogEntryMapper();
const Mapper& PipelineMapper();
const Mapper& GraphNodeMapper();
const Mapper& ProcessMapper();
const Mapper& RouteMapper();
const Mapper& RouteTargetMapper();
const Mapper& ProcessLogEntryMapper();
const Mapper& ProcessStateMapper();

struct AccountModel {
  const Mapper* mapper;
  ColumnRef Name, Description;
  EnumColumnRef<vesk::Account_Type> Type;
  EnumColumnRef<vesk::Account_Status> Status;
  ColumnRef CSR;
  EnumColumnRef<vesk::Account_CSROrigin> CSROrigin;
  ColumnRef Cert, APIKey, ID, CreatedAt, UpdatedAt;
  const Mapper& GetMapper() const { return *mapper; }
};

struct ActorModel {
  const Mapper* mapper;
  ColumnRef Name, Description, AccountID;
  EnumColumnRef<vesk::Actor_Kind> Kind;
  ColumnRef Role;
  EnumColumnRef<vesk::Actor_Status> Status;
  ColumnRef Online, Unresponsive, LastSeen, Config, ID, CreatedAt, UpdatedAt;
  const Mapper& GetMapper() const { return *mapper; }
};

// The reception status column holds the storage enumeration's text.
class ReceptionColumnRef : public ColumnRef {
 public:
  using ColumnRef::ColumnRef;
  using ColumnRef::Eq;
  Expr Eq(storage::EnvelopeStorageReceptionStatus v) const { return ColumnRef::Eq(storage::Text(v)); }
};

struct EnvelopeModel {
  const Mapper* mapper;
  ColumnRef TypesKnown, EventIDs;
  ReceptionColumnRef Status;
  ColumnRef Error, ID, CreatedAt, UpdatedAt;
  const Mapper& GetMapper() const { return *mapper; }
};

struct EventModel {
  const Mapper* mapper;
  ColumnRef ID, EnvelopeID, EventID, EventType;
  ReceptionColumnRef Status;
  ColumnRef ItemCount, Checksum, Validator;
  const Mapper& GetMapper() const { return *mapper; }
};

struct ItemModel {
  const Mapper* mapper;
  ColumnRef ID, EventID, Batch, Index, Data;
  const Mapper& GetMapper() const { return *mapper; }
};

struct LogEntryModel {
  const Mapper* mapper;
  ColumnRef ID, EnvelopeID, ActorID, ProcessID, NodeID, Time;
  LevelColumnRef Level;
  ColumnRef Text;
  const Mapper& GetMapper() const { return *mapper; }
};

struct PipelineModel {
  const Mapper* mapper;
  ColumnRef Name, Version, Description;
  EnumColumnRef<vesk::PipelineInfo_Status> Status;
  ColumnRef Edges, ID, CreatedAt, UpdatedAt;
  const Mapper& GetMapper() const { return *mapper; }
};

struct GraphNodeModel {
  const Mapper* mapper;
  ColumnRef ID, PipelineID, NodeID, Type, ActorIDs, Actors, Roles, RoleBroadcast, SourceMatchEventTypes,
      SourceMatchByActor, Inputs, Outputs;
  const Mapper& GetMapper() const { return *mapper; }
};

struct ProcessModel {
  const Mapper* mapper;
  ColumnRef GroupID, TriggerEmitterID, TriggerEnvelopeID, ReplayOf, PipelineID, SourceNodeID, SourceSlotID, ID,
      CreatedAt, UpdatedAt;
  const Mapper& GetMapper() const { return *mapper; }
};

struct RouteModel {
  const Mapper* mapper;
  ColumnRef ID, ProcessID, Source, EnvelopeID;
  const Mapper& GetMapper() const { return *mapper; }
};

struct RouteTargetModel {
  const Mapper* mapper;
  ColumnRef ID, RouteID, ActorID, NodeID, Input;
  const Mapper& GetMapper() const { return *mapper; }
};

struct ProcessLogEntryModel {
  const Mapper* mapper;
  ColumnRef ID, Timestamp, ProcessID, Data, LogProcessed, ProcessingError;
  const Mapper& GetMapper() const { return *mapper; }
};

struct ProcessStateModel {
  const Mapper* mapper;
  ColumnRef ProcessID;
  EnumColumnRef<vesk::Process_Status> Status;
  ColumnRef StatusChanged, StatusReason, NodeStates, NodeStatesChanged, Response, ResultAcked;
  EnumColumnRef<vesk::LogLevel> PMLevel;
  EnumColumnRef<vesk::PMProcess_Status> PMStatus;
  ColumnRef PMComment, PMChanged;
  const Mapper& GetMapper() const { return *mapper; }
};

// Each constructor registers its mapper in `meta` and returns the model.
AccountModel NewAccountModel(Meta& meta);
ActorModel NewActorModel(Meta& meta);
EnvelopeModel NewEnvelopeModel(Meta& meta);
EventModel NewEventModel(Meta& meta);
ItemModel NewItemModel(Meta& meta);
LogEntryModel NewLogEntryModel(Meta& meta);
PipelineModel NewPipelineModel(Meta& meta);
GraphNodeModel NewGraphNodeModel(Meta& meta);
ProcessModel NewProcessModel(Meta& meta);
RouteModel NewRouteModel(Meta& meta);
RouteTargetModel NewRouteTargetModel(Meta& meta);
ProcessLogEntryModel NewProcessLogEntryModel(Meta& meta);
ProcessStateModel NewProcessStateModel(Meta& meta);

struct Model {
  // Shared so that copies of a model (and handles holding one) agree.
  std::shared_ptr<sqlmodel::Meta> Meta;
  AccountModel Account;
  ActorModel Actor;
  EnvelopeModel Envelope;
  EventModel Event;
  ItemModel Item;
  ProcessModel Process;
  ProcessLogEntryModel ProcessLogEntry;
  ProcessStateModel ProcessState;
  RouteModel Route;
  RouteTargetModel RouteTarget;
  PipelineModel Pipeline;
  GraphNodeModel GraphNode;
  LogEntryModel LogEntry;
};

// A fresh model: fresh metadata, the thirteen tables registered in the
// order account, actor, envelope, event, item, process, process_log_entry,
// process_state, route, route_target, pipeline, graph_node, log_entry.
Model NewModel();

}  // namespace vesk::sqlmodel
