#pragma once
// Processes: one run of an envelope through a pipeline. The Manager finds,
// creates, replays, lists and purges them; a Process is the in-memory handle
// of one, rebuilt from the stored record on every lookup, with what the
// services do to a process: pause, resume, cancel, binding to a pipeline,
// resolving where an output's envelope goes, receptions, node ends and the
// post-mortem state. Everything persistent lives in the storages.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "client/logger/logger.h"
#include "process/pipelines.h"
#include "storage/process_storage.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk {
class Actor;
class EnvelopeTarget;
enum Process_Status : int;
enum ActorProcessingState_Status : int;
enum LogLevel : int;
enum PMProcess_Status : int;
}  // namespace vesk

namespace vesk::storage {
class ActorStorage;
class EnvelopeStorage;
}  // namespace vesk::storage

namespace vesk::process {

class Manager;

class Process {
 public:
  api::UUID ID;
  utils::Time CreatedAt;
  api::UUID GroupID;   // nil unless a replay: then the first process of the group
  api::UUID ReplayOf;  // nil, or the process this one replays
  api::UUID TriggerEmitterID;
  api::UUID TriggerEnvelopeID;
  PipelinePtr Pipeline;  // none until bound
  // Where the trigger envelope enters the pipeline; before binding only the
  // output name is set.
  storage::NodeOutputRef SourceRef;

  // Status of the stored state.
  vesk::Process_Status GetStatus(const utils::Context& ctx) const;
  // No check of the current status is made here.
  utils::Error Pause(const utils::Context& ctx) const;
  utils::Error Resume(const utils::Context& ctx) const;
  // ERROR with "Canceled: " and the reason.
  utils::Error Cancel(const utils::Context& ctx, const std::string& reason) const;

  // Binds the process to the best pipeline for its emitter. When none
  // matches, the process is set to ERROR with "No matching pipeline" before
  // the error reaches the caller; a raised failure leaves it unbound.
  // Without `record` the binding is only made on this handle: the caller
  // records it (ProcessStorage::RecordFragment).
  utils::Error MatchPipeline(const utils::Context& ctx, const std::string& output,
                             const std::vector<std::string>& event_types, bool record = true);

  // Where the envelope sent on `ref` goes: the targets recorded earlier, or
  // those of ResolveTargets, recorded (with their emissions) unless
  // `no_record` is set or the resolving failed.
  utils::Result<std::vector<vesk::EnvelopeTarget>> GetTargets(const utils::Context& ctx,
                                                              const storage::NodeOutputRef& ref,
                                                              const api::UUID& envelope_id, bool no_record) const;
  // The resolver behind GetTargets: the one destination of the output and
  // the actors that serve it, by node type.
  storage::ComputedTargets ResolveTargets(const utils::Context& ctx, const storage::NodeOutputRef& ref) const;

  utils::Error UpdateReceiveStatus(const utils::Context& ctx, const api::UUID& envelope_id,
                                   const api::UUID& source_actor, const storage::NodeOutputRef& ref,
                                   storage::ReceptionStatus status) const;
  // Unless this reception with this status is recorded already: false then.
  utils::Result<bool> UpdateReceiveStatusOnce(const utils::Context& ctx, const api::UUID& envelope_id,
                                              const api::UUID& source_actor, const storage::NodeOutputRef& ref,
                                              storage::ReceptionStatus status) const;
  // Never fails towards the caller: a storage failure is logged on `log`.
  void ActorProcessingEnd(const utils::Context& ctx, const api::UUID& actor_id, const std::string& node_id,
                          vesk::ActorProcessingState_Status status, const logger::BaseLogger& log) const;
  api::UUID GetResponse(const utils::Context& ctx) const;
  // Only on a DONE or ERROR process.
  utils::Result<storage::PostMortemState> GetPostMortemState(const utils::Context& ctx) const;
  utils::Error SetPostMortemState(const utils::Context& ctx, const storage::PostMortemState& state) const;

  storage::ProcessStorage& processStorage() const { return *processStorage_; }
  storage::ActorStorage& actorStorage() const { return *actors_; }

 private:
  friend class Manager;
  std::shared_ptr<storage::ActorStorage> actors_;
  std::shared_ptr<storage::ProcessStorage> processStorage_;
  std::shared_ptr<PipelineSource> graphManager_;
  logger::BaseLogger log_;  // the manager's
};

struct ReplayResult {
  std::optional<process::Process> Process;  // also set on failures after its creation was loaded
  utils::Error Err;
};

class Manager {
 public:
  Manager(std::shared_ptr<PipelineSource> pipelines, std::shared_ptr<storage::ActorStorage> actors,
          std::shared_ptr<storage::ProcessStorage> processes, const logger::BaseLogger& log);
  Manager(std::shared_ptr<pipeline::Manager> pipelines, std::shared_ptr<storage::ActorStorage> actors,
          std::shared_ptr<storage::ProcessStorage> processes, const logger::BaseLogger& log)
      : Manager(NewPipelineSource(std::move(pipelines)), std::move(actors), std::move(processes), log) {}
  void Close() {}

  // The process of (emitter, envelope), created when there is none. Two
  // callers at once get the same process: the process storage gives the
  // existing ID when a first process for the trigger already exists.
  utils::Result<Process> LookupOrCreate(const utils::Context& ctx, const vesk::Actor& emitter,
                                        const std::string& output, const api::UUID& envelope_id) const;
  // The same for a trigger that no process knew a moment ago: created
  // without looking for one first (a concurrent creator's is still given).
  utils::Result<Process> CreateForTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                          const std::string& output, const api::UUID& envelope_id) const;
  // NOSTATUS when there is no such process.
  vesk::Process_Status GetEmitterEnvelopeStatus(const utils::Context& ctx, const vesk::Actor& emitter,
                                                const api::UUID& envelope_id) const;
  utils::Result<Process> Get(const utils::Context& ctx, const api::UUID& id) const;
  // The handle of a record already read, as Get makes it.
  utils::Result<Process> FromRecord(const utils::Context& ctx, const storage::Process& record) const {
    return Load(ctx, record);
  }
  utils::Result<Process> GetByTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                      const api::UUID& envelope_id) const;
  // A new process for the same trigger, routed and with its trigger
  // envelope received.
  ReplayResult Replay(const utils::Context& ctx, const Process& old, storage::EnvelopeStorage& envelopes,
                      bool match_again) const;
  utils::Result<std::vector<Process>> ListPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                                     const std::vector<vesk::PMProcess_Status>& statuses) const;
  // Exactly one DONE or ERROR process purged, else "no terminated process with this id".
  utils::Error Purge(const utils::Context& ctx, const api::UUID& id) const;
  utils::Result<std::vector<api::UUID>> PurgeMany(const utils::Context& ctx, const std::vector<api::UUID>& ids) const;

  const logger::BaseLogger& Log() const { return log_; }
  // The storages behind the manager, for callers that read a process's
  // state or pipeline before (or without) loading the whole process.
  storage::ProcessStorage& processStorage() const { return *processes_; }
  PipelineSource& pipelineSource() const { return *pipelines_; }

 private:
  utils::Result<Process> lookupOrCreate(const utils::Context& ctx, const vesk::Actor& emitter,
                                        const std::string& output, const api::UUID& envelope_id, bool look) const;
  utils::Result<Process> Load(const utils::Context& ctx, const storage::Process& record) const;

  std::shared_ptr<PipelineSource> pipelines_;
  std::shared_ptr<storage::ActorStorage> actors_;
  std::shared_ptr<storage::ProcessStorage> processes_;
  logger::BaseLogger log_;
};

}  // namespace vesk::process
