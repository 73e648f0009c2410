#pragma once
// Storages that keep records in memory in front of the daemon's SQL
// storages, for the services that read the same records again and again.
// Every record is kept for at most kMaxAge (the bound the pipeline manager
// keeps for activations by other daemons), so a change made through
// another daemon on the same database is seen within it; a change made
// through the cache itself is seen at once.
//
// Process records: kept once their pipeline is recorded (SetPipeline),
// after which only a purge changes them. Actor records: kept, and dropped
// by every change made through the cache. States, log entries and routes
// change while a process runs and are always read from the storage.
//
//   processes = tools::NewProcessRecordCache(sql_processes);
//   auto actors = tools::NewActorRecordCaches(sql_actors);  // .cached, .uncached
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/actor_storage.h"
#include "storage/process_storage.h"

namespace vesk::services::tools {

using storage::ComputeTargetsFunc;
using storage::NodeOutputRef;
using storage::PostMortemState;
using storage::Process;
using storage::ProcessEventStatusHandler;
using storage::ProcessExportRecord;
using storage::ProcessLogEntry;
using storage::ProcessLogEntryHandler;
using storage::ProcessNode;
using storage::ProcessNodeInput;
using storage::ProcessState;
using storage::ProcessStorage;
using storage::ProcessSummary;
using storage::Reception;
using storage::ReceptionStatus;
using storage::StateUpdater;

inline constexpr std::chrono::milliseconds kRecordMaxAge{2000};

class ProcessRecordCache final : public ProcessStorage {
 public:
  static constexpr std::chrono::milliseconds kMaxAge = kRecordMaxAge;
  // Past this many records, the expired ones are dropped, then all.
  static constexpr size_t kMaxRecords = 20000;

  // Records held now, expired ones not yet dropped included.
  size_t Size();

  explicit ProcessRecordCache(std::shared_ptr<ProcessStorage> inner,
                              std::chrono::steady_clock::duration max_age = kMaxAge);

  std::optional<Process> GetProcess(const utils::Context& ctx, const api::UUID& process_id) override;
  void SetPipeline(const utils::Context& ctx, const api::UUID& process_id, const api::UUID& pipeline_id,
                   const NodeOutputRef& source) override;
  utils::Result<std::vector<api::UUID>> PurgeProcess(const utils::Context& ctx,
                                                     const std::vector<api::UUID>& process_ids) override;

  // Forwarded as they are.
  std::optional<Process> GetProcessByTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                             const api::UUID& envelope_id) override;
  void AckResult(const utils::Context& ctx, const api::UUID& process_id) override;
  utils::Result<api::UUID> CreateProcess(const utils::Context& ctx, const Process& process) override;
  utils::Result<bool> EnvelopeIsResponseFor(const utils::Context& ctx, const api::UUID& envelope_id,
                                            const api::UUID& actor_id) override;
  std::map<api::UUID, api::UUID> FindProcessForEnvelope(const utils::Context& ctx,
                                                        const std::vector<api::UUID>& envelope_ids) override;
  utils::Result<std::vector<ProcessNodeInput>> GetInputs(const utils::Context& ctx, const api::UUID& process_id,
                                                         const ProcessNode& node) override;
  PostMortemState GetPostMortemState(const utils::Context& ctx, const api::UUID& process_id) override;
  std::vector<ProcessLogEntry> GetProcessLogEntries(const utils::Context& ctx, const api::UUID& process_id) override;
  ProcessState GetState(const utils::Context& ctx, const api::UUID& process_id) override;
  std::vector<ProcessExportRecord> GetProcessesForExport(const utils::Context& ctx,
                                                         const std::vector<api::UUID>& ids) override;
  std::map<api::UUID, std::vector<ProcessLogEntry>> GetProcessLogEntriesOf(const utils::Context& ctx,
                                                                           const std::vector<api::UUID>& ids) override;
  std::unique_ptr<StateUpdater> GetStateUpdater(const utils::Context& ctx, const api::UUID& process_id) override;
  utils::Result<std::vector<vesk::EnvelopeTarget>> GetTargets(const utils::Context& ctx, const api::UUID& process_id,
                                                              const NodeOutputRef& source, const api::UUID& envelope_id,
                                                              bool no_record,
                                                              const ComputeTargetsFunc& compute) override;
  utils::Error ApplyLogEntries(const utils::Context& ctx, const std::vector<ProcessLogEntry>& entries,
                               const storage::ApplyEntriesFunc& apply) override;
  std::vector<ProcessLogEntry> GetUnprocessedProcessLogEntries(const utils::Context& ctx) override;
  // A binding among the steps drops the record, as SetPipeline does.
  utils::Result<bool> RecordFragment(const utils::Context& ctx, const storage::FragmentSteps& steps,
                                     const ComputeTargetsFunc& compute) override;
  bool WritesStore(const storage::PreparedStore& store, const storage::FragmentSteps& steps) const override {
    return inner_->WritesStore(store, steps);
  }
  utils::Result<bool> EndJobNode(const utils::Context& ctx, storage::JobStorage& jobs, const storage::JobID& id,
                                 const storage::JobState& state, vesk::ActorProcessingState_Status status,
                                 vesk::ActorProcessingState_Status* stored) override;
  utils::Error ProcessNodeEnd(const utils::Context& ctx, const api::UUID& process_id, const ProcessNode& node,
                              vesk::ActorProcessingState_Status status) override;
  std::vector<Process> Query(const utils::Context& ctx, const vesk::ProcessFilter& filter) override;
  std::vector<Process> QueryPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                       const std::vector<vesk::PMProcess_Status>& statuses) override;
  std::vector<ProcessExportRecord> QueryPostMortemRecords(const utils::Context& ctx, vesk::LogLevel level,
                                                          const std::vector<vesk::PMProcess_Status>& statuses) override;
  utils::Result<ProcessSummary> QuerySummary(const utils::Context& ctx, const vesk::ProcessFilter& filter) override;
  void SetEventHandlers(ProcessEventStatusHandler handler) override;
  void SetPostMortemState(const utils::Context& ctx, const api::UUID& process_id,
                          const PostMortemState& state) override;
  void SetProcessLogEntryHandler(ProcessLogEntryHandler handler) override;
  utils::Error SetStatus(const utils::Context& ctx, const api::UUID& process_id, vesk::Process_Status status,
                         const std::string& reason) override;
  utils::Error UpdateReceiveStatus(const utils::Context& ctx, const Reception& reception,
                                   ReceptionStatus status) override;
  utils::Result<bool> UpdateReceiveStatusOnce(const utils::Context& ctx, const Reception& reception,
                                              ReceptionStatus status) override;

  // The storage behind.
  ProcessStorage& inner() { return *inner_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Process record;
    Clock::time_point loaded;
  };

  std::optional<Process> find(const api::UUID& id);
  // Keeps the record when it is fixed and nothing changed through the
  // cache since `changes`; `loaded` is when its read began.
  void keep(const Process& p, Clock::time_point loaded, uint64_t changes);
  void forget(const api::UUID& id);
  struct Forgetting;

  const std::shared_ptr<ProcessStorage> inner_;
  const Clock::duration max_age_;
  std::mutex mu_;
  std::map<api::UUID, Entry> byID_;
  // Bumped by every local change of a record: a read that began before
  // one does not keep what it read.
  uint64_t changes_ = 0;
  // Expired records are dropped once per max age: every process is new
  // once, so they would pile up to kMaxRecords otherwise.
  Clock::time_point next_sweep_{};
};

std::shared_ptr<ProcessStorage> NewProcessRecordCache(std::shared_ptr<ProcessStorage> inner);

// Get and GetByName answered from memory; lists, and every change, go to
// the storage behind. A change through the cache drops the actor's record
// before and after it is made.
class ActorRecordCache final : public storage::ActorStorage {
 public:
  static constexpr std::chrono::milliseconds kMaxAge = kRecordMaxAge;
  static constexpr size_t kMaxRecords = 20000;

  explicit ActorRecordCache(std::shared_ptr<storage::ActorStorage> inner,
                            std::chrono::steady_clock::duration max_age = kMaxAge);

  std::optional<vesk::Actor> Get(const utils::Context& ctx, const api::UUID& id) override;
  std::optional<vesk::Actor> GetByName(const utils::Context& ctx, const std::string& name) override;
  storage::ActorStorage& inner() { return *inner_; }

  utils::Result<vesk::Actor> Create(const utils::Context& ctx, const vesk::Actor& actor) override;
  void Delete(const utils::Context& ctx, const api::UUID& id) override;
  utils::Error JustSeen(const utils::Context& ctx, const api::UUID& id) override;
  std::vector<vesk::Actor> List(const utils::Context& ctx) override;
  std::vector<vesk::Actor> ListAccount(const utils::Context& ctx, const api::UUID& account_id) override;
  std::vector<vesk::Actor> ListKind(const utils::Context& ctx, vesk::Actor_Kind kind) override;
  std::vector<vesk::Actor> ListRole(const utils::Context& ctx, vesk::Actor_Kind kind, const std::string& role) override;
  utils::Error MarkUnresponsive(const utils::Context& ctx, const api::UUID& id, const utils::Time& decision) override;
  void SetEventHandlers(storage::ActorEventHandler up, storage::ActorEventHandler down) override;
  utils::Error SetOnline(const utils::Context& ctx, const api::UUID& id, bool online) override;
  utils::Result<vesk::Actor> Update(const utils::Context& ctx, const vesk::Actor& actor) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<const vesk::Actor> record;
    Clock::time_point loaded;
  };
  // A change through the cache: the actor's records go, every record
  // without an ID.
  void changed(const api::UUID* id);
  template <class F>
  auto change(const api::UUID* id, F&& f);
  template <class Key, class Read>
  std::optional<vesk::Actor> lookup(std::map<Key, Entry>& map, const Key& key, Read&& read);

  const std::shared_ptr<storage::ActorStorage> inner_;
  const Clock::duration max_age_;
  std::mutex mu_;
  std::map<api::UUID, Entry> byID_;
  std::map<std::string, Entry> byName_;
  uint64_t changes_ = 0;
};

std::shared_ptr<storage::ActorStorage> NewActorRecordCache(std::shared_ptr<storage::ActorStorage> inner);

// The cache and a second face of it for the services that must read what
// is stored: its reads go to the storage behind, its changes drop the
// cache's records as the cache's own do. A daemon hands the first to the
// services on the road and the second to the others, so that a change one
// of its services makes is seen by all of them at once.
struct ActorRecordCaches {
  std::shared_ptr<ActorRecordCache> cached;
  std::shared_ptr<storage::ActorStorage> uncached;
};
ActorRecordCaches NewActorRecordCaches(std::shared_ptr<storage::ActorStorage> inner);

}  // namespace vesk::services::tools
