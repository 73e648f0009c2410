#pragma once
// The plain records that the storages take and give: processes and their
// states, process log entries, jobs, envelope storage states, sessions and
// read positions. They hold no locks and no references to a storage and are
// copied freely.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/uuid.h"
#include "storage/enums.h"
#include "storage/graph.h"
#include "utils/error.h"
#include "utils/time.h"

// Wire enumerations, declared here so that this header stays light.
namespace vesk {
enum Process_Status : int;
enum ActorProcessingState_Status : int;
enum LogLevel : int;
enum PMProcess_Status : int;
class EnvelopePosition;
}  // namespace vesk

namespace vesk::client::utils {
class JSONStream;
}

namespace vesk::storage {

// ---- Read positions -------------------------------------------------------

struct EventReadPos {
  uint64_t Index = 0;      // index of the last part already read
  uint64_t ItemCount = 0;  // items already read
  bool operator==(const EventReadPos&) const = default;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

// A reader's place in a stored envelope. The start is: no events, Start
// set, Complete clear.
struct EnvelopeReadPos {
  std::map<api::UUID, EventReadPos> Events;
  bool Start = false;
  bool Complete = false;

  static EnvelopeReadPos StartPos() { return EnvelopeReadPos{{}, true, false}; }
  // Positions are values already; Clone is a plain copy.
  EnvelopeReadPos Clone() const { return *this; }
  // Same Start and Complete, same number of events, and for every event
  // here the other's entry (absent counts as 0, 0) has the same fields.
  bool Equals(const EnvelopeReadPos& o) const;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

// The wire form of a position; the envelope ID as no bytes when zero.
vesk::EnvelopePosition EncodePosition(const EnvelopeReadPos& pos, const api::UUID& envelope_id);
// Back from the wire; the wire envelope ID is not looked at. An event ID of
// a length other than 0 or 16 fails with "Invalid UUID".
utils::Result<EnvelopeReadPos> DecodePosition(const vesk::EnvelopePosition& wire);

// ---- Process records ------------------------------------------------------

// One node of a pipeline as served by one actor.
struct ProcessNode {
  api::UUID ActorID;
  std::string NodeID;
  // Ordered as the texts are (the UUID text has a fixed length).
  auto operator<=>(const ProcessNode&) const = default;
  bool operator==(const ProcessNode&) const = default;
  // "<actor uuid>/<node id>"; also the map key and JSON form.
  std::string String() const;
};

// The text cut at every "/" must give two pieces: a UUID and the node ID.
// Otherwise "invalid processnode: %s. Expects '<actoruuid>/<nodeid>'".
utils::Result<ProcessNode> ProcessNodeFromString(std::string_view text);

using ProcessNodeIOStatusMap = std::map<std::string, ProcessNodeIOStatus>;

struct ProcessNodeState {
  ProcessNodeStatus Status = ProcessNodeStatusPending;
  std::string Error;
  ProcessNodeIOStatus Input = ProcessNodeIOPending;
  ProcessNodeIOStatusMap InputStatuses;
  ProcessNodeIOStatus Output = ProcessNodeIOPending;
  ProcessNodeIOStatusMap OutputStatuses;
  bool operator==(const ProcessNodeState&) const = default;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

// Keyed by ProcessNode; iteration is in ascending text order.
struct ProcessNodeStateMap : std::map<ProcessNode, ProcessNodeState> {
  using std::map<ProcessNode, ProcessNodeState>::map;
  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

struct Process {
  api::UUID ID;
  api::UUID GroupID;
  api::UUID TriggerEmitterID;
  api::UUID TriggerEnvelopeID;
  utils::Time CreatedAt;
  api::UUID ReplayOf;
  api::UUID PipelineID;
  NodeOutputRef SourceOutput;
  bool operator==(const Process&) const = default;
};

struct ProcessState {
  vesk::Process_Status Status{};
  utils::Time StatusChanged;
  std::string StatusReason;
  ProcessNodeStateMap NodeStates;
  utils::Time NodeStatesChanged;
  api::UUID ResponseEnvelopeID;
  bool ResultAcked = false;
  bool operator==(const ProcessState&) const = default;

  // The whole state as YAML, for diagnostics. Raises if the writer fails.
  std::string Fmt() const;
  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

struct Emission {
  api::UUID ProcessID;
  api::UUID EnvelopeID;
  api::UUID TargetActor;
  NodeInputRef TargetInputRef;
  bool operator==(const Emission&) const = default;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

struct Reception {
  api::UUID ProcessID;
  api::UUID EnvelopeID;
  api::UUID SourceActor;
  NodeOutputRef SourceOutputRef;
  // The job's attempt count when a worker's output came (0: a first call,
  // or no job). An output of a later attempt on an output that an earlier
  // one gave already is the job run again, not a second output.
  unsigned Attempt = 0;
  bool operator==(const Reception&) const = default;
};

struct ProcessNodeEnd {
  ProcessNode Node;
  vesk::ActorProcessingState_Status Status{};  // SUCCESS or ERROR
  bool operator==(const ProcessNodeEnd&) const = default;
};

// One event in the life of a process; exactly one of Emission, Reception,
// ProcessNodeEnd and ResultAck is set.
struct ProcessLogEntry {
  std::string ID;  // serial number in decimal, empty before it is stored
  api::UUID ProcessID;
  utils::Time Timestamp;
  std::optional<storage::Emission> Emission;
  std::optional<EnvelopeReadPos> EmissionPosition;
  std::optional<storage::Reception> Reception;
  storage::ReceptionStatus ReceptionStatus = ReceptionPending;
  std::optional<storage::ProcessNodeEnd> ProcessNodeEnd;
  bool ResultAck = false;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

struct ProcessNodeInput {
  std::string Name;  // input port
  api::UUID EnvelopeID;
  bool operator==(const ProcessNodeInput&) const = default;
};

struct PostMortemState {
  vesk::LogLevel Level{};
  vesk::PMProcess_Status Status{};
  std::string Comment;
  utils::Time Changed;
  bool operator==(const PostMortemState&) const = default;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

struct ProcessSummaryEntry {
  api::UUID PipelineID;
  api::UUID EmitterID;
  vesk::Process_Status Status{};
  bool ResultAcked = false;
  uint64_t Count = 0;
  bool operator==(const ProcessSummaryEntry&) const = default;
};
using ProcessSummary = std::vector<ProcessSummaryEntry>;

// ---- Jobs -----------------------------------------------------------------

struct JobID {
  api::UUID ProcessID;
  ProcessNode Node;
  auto operator<=>(const JobID&) const = default;
  bool operator==(const JobID&) const = default;
  // "<process uuid>/<actor uuid>/<node id>".
  std::string String() const;
};

struct JobState {
  utils::Time CreatedAt;
  bool Detached = false;
  vesk::ActorProcessingState_Status Status{};
  std::vector<api::UUID> EnvelopeIDs;
  utils::Time FirstAttempt;
  unsigned AttemptCount = 0;
  bool operator==(const JobState&) const = default;
};

struct Job : JobID, JobState {
  Job() = default;
  Job(JobID id, JobState state) : JobID(std::move(id)), JobState(std::move(state)) {}
  bool operator==(const Job&) const = default;
  using JobID::String;

  void MarshalJSONStream(client::utils::JSONStream& s) const;
};

// ---- Envelope storage states ----------------------------------------------

struct EventState {
  api::UUID ID;
  std::string Type;
  uint64_t AvailableItems = 0;
  uint64_t TotalItems = 0;
  EnvelopeStorageReceptionStatus Status = EnvelopeStorageReceptionUnknown;
  utils::Error Err;
  EventReadPos ReadPos;

  // "Event <uuid> error: <Err>" when in error, else empty.
  std::string Error() const;
};

struct EnvelopeState {
  api::UUID ID;
  bool TypesKnown = false;
  EnvelopeStorageReceptionStatus Status = EnvelopeStorageReceptionUnknown;
  utils::Error Err;
  std::vector<EventState> Events;

  // "Envelope <uuid> error: <Err>" and a "\n  " line per failed event when
  // in error, else empty.
  std::string Error() const;
  // The state as an error value when in error, else no error.
  utils::Error AsError() const;
  // The types of the events once known, else none.
  std::vector<std::string> EventTypes() const;
};

// ---- Sessions -------------------------------------------------------------

// A secret a login rests on: the certificate, password or API key of an
// account, named by a digest of what is stored (never the secret itself),
// so that a changed secret no longer matches.
struct CredentialRoot {
  std::string Kind;  // "cert", "password" or "apikey"
  api::UUID AccountID;
  std::string Version;
  bool operator==(const CredentialRoot&) const = default;
  auto operator<=>(const CredentialRoot&) const = default;
};

struct Session {
  std::string Token;
  utils::Time ValidUntil;
  api::UUID AccountID;
  // The secrets the session descends from, through any sessions minted on
  // the way; none for a session stored before lineage was kept.
  std::optional<std::vector<CredentialRoot>> Lineage{};
  bool operator==(const Session&) const = default;
};

// The stored text of a lineage (a JSON array of {"kind","account","version"})
// and back; a text that does not read gives none.
std::string LineageText(const std::vector<CredentialRoot>& lineage);
std::optional<std::vector<CredentialRoot>> ParseLineage(std::string_view text);

}  // namespace vesk::storage
