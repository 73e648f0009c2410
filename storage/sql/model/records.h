#pragma once
// The row records: one plain struct per mapped table, one field per column.
// Records keyed by a UUID embed sqldb::Base (ID and time stamps, set by its
// hooks on insert and update); the others carry their own key.
#include <cstdint>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "storage/enums.h"
#include "storage/sql/db/base.h"
#include "utils/error.h"
#include "utils/time.h"
#include "uuid/null_uuid.h"

namespace vesk::sqlmodel {

// A nullable UUID column with an explicit flag: NULL when not Valid.
struct NullableUUID {
  api::UUID UUID;
  bool Valid = false;
  bool operator==(const NullableUUID&) const = default;
};

struct Account : sqldb::Base {
  std::string Name;
  std::string Description;
  vesk::Account_Type Type = vesk::Account_Type_NOTYPE;
  vesk::Account_Status Status = vesk::Account_Status_NOSTATUS;
  std::string CSR;
  vesk::Account_CSROrigin CSROrigin = vesk::Account_CSROrigin_ANONYMOUS;
  std::string Cert;
  std::string APIKey;

  std::type_index StructType() const { return typeid(Account); }
};

struct Actor : sqldb::Base {
  std::string Name;
  std::string Description;
  NullableUUID AccountID;
  vesk::Actor_Kind Kind = vesk::Actor_Kind_CONSUMER;
  std::string Role;
  vesk::Actor_Status Status = vesk::Actor_Status_PENDING;
  bool Online = false;
  bool Unresponsive = false;
  utils::Time LastSeen;
  std::string Config;  // JSON array of {"key","value"} objects

  std::type_index StructType() const { return typeid(Actor); }
  // The bus record in short form: id, name, kind, the one role, status and
  // the configuration entries. Fails when Config is not such JSON.
  utils::Result<vesk::Actor> ToAPI() const;
};

struct Envelope : sqldb::Base {
  bool TypesKnown = false;
  std::string EventIDs;  // event UUIDs joined by ","
  storage::EnvelopeStorageReceptionStatus Status = storage::EnvelopeStorageReceptionUnknown;
  std::string Error;

  std::type_index StructType() const { return typeid(Envelope); }
};

struct Event {
  int64_t ID = 0;  // assigned by the database
  api::UUID EnvelopeID;
  api::UUID EventID;
  std::string EventType;
  storage::EnvelopeStorageReceptionStatus Status = storage::EnvelopeStorageReceptionUnknown;
  uint64_t ItemCount = 0;
  uint32_t Checksum = 0;
  std::string Validator;  // JSON of the event validator state

  std::type_index StructType() const { return typeid(Event); }
};

struct Item {
  int64_t ID = 0;
  int64_t EventID = 0;  // id of the event row
  uint64_t Batch = 0;
  int64_t Index = 0;
  std::string Data;  // raw bytes

  std::type_index StructType() const { return typeid(Item); }
};

struct LogEntry {
  int64_t ID = 0;
  uuid::NullUUID EnvelopeID;
  uuid::NullUUID ActorID;
  uuid::NullUUID ProcessID;
  std::string NodeID;
  utils::Time Time;
  vesk::LogLevel Level = vesk::NOTICE;  // stored as its number
  std::string Text;                     // stored as bytes, unchanged

  std::type_index StructType() const { return typeid(LogEntry); }
};

struct Pipeline : sqldb::Base {
  std::string Name;
  std::string Version;
  std::string Description;
  vesk::PipelineInfo_Status Status = vesk::PipelineInfo_Status_DRAFT;
  std::string Edges;  // edge texts joined by ","

  std::type_index StructType() const { return typeid(Pipeline); }
};

struct GraphNode {
  int64_t ID = 0;
  api::UUID PipelineID;
  std::string NodeID;
  std::string Type;  // node type text: emitter, consumer, worker, requestor
  std::string ActorIDs;
  std::string Actors;
  std::string Roles;
  bool RoleBroadcast = false;
  std::string SourceMatchEventTypes;
  bool SourceMatchByActor = false;
  std::string Inputs;
  std::string Outputs;

  std::type_index StructType() const { return typeid(GraphNode); }
};

struct Process : sqldb::Base {
  NullableUUID GroupID;
  api::UUID TriggerEmitterID;
  api::UUID TriggerEnvelopeID;
  NullableUUID ReplayOf;
  api::UUID PipelineID;  // nil while no pipeline matched (stored as zeros)
  std::string SourceNodeID;
  std::string SourceSlotID;

  std::type_index StructType() const { return typeid(Process); }
};

struct Route {
  int64_t ID = 0;
  api::UUID ProcessID;
  std::string Source;  // JSON of the source output reference
  api::UUID EnvelopeID;

  std::type_index StructType() const { return typeid(Route); }
};

struct RouteTarget {
  int64_t ID = 0;
  int64_t RouteID = 0;
  api::UUID ActorID;
  std::string NodeID;
  std::string Input;

  std::type_index StructType() const { return typeid(RouteTarget); }
};

struct ProcessLogEntry {
  int64_t ID = 0;
  utils::Time Timestamp;
  api::UUID ProcessID;
  std::string Data;  // JSON of the process log entry
  bool LogProcessed = false;
  bool ProcessingError = false;

  std::type_index StructType() const { return typeid(ProcessLogEntry); }
};

struct ProcessState {
  api::UUID ProcessID;  // the key
  vesk::Process_Status Status = vesk::Process_Status_NOSTATUS;
  utils::Time StatusChanged;
  std::string StatusReason;
  std::string NodeStates;  // JSON of the node-state map
  utils::Time NodeStatesChanged;
  NullableUUID Response;
  bool ResultAcked = false;
  vesk::LogLevel PMLevel = vesk::NOTICE;  // stored by name
  vesk::PMProcess_Status PMStatus = vesk::PMProcess_Status_DEFAULT;
  std::string PMComment;
  utils::Time PMChanged;

  std::type_index StructType() const { return typeid(ProcessState); }
};

}  // namespace vesk::sqlmodel
