/*
 * Declares in-memory classes for the storage interfaces. Except for ProcessStorage, which hides
 * its state behind impl_, each holds its records in a standard container next to the mutex that
 * guards them. The mutexes are plain std::mutex, which a thread can't take twice, so a method must
 * release its lock before it calls another that locks. Private helpers differ in this: Find and
 * Filter take the lock themselves, while StateOf expects it to be held.
 */
#pragma once
// In-memory storages for the tests of the engine and of the services. They
// keep the contracts of the storage interfaces (callbacks after the change,
// on the caller's thread, never under a lock; one StateUpdater at a time per
// process) but are test fixtures, not a storage design: everything lives in
// maps under one mutex per storage, and nothing survives the object.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/api/control/control.pb.h"
#include "client/api/vesk.pb.h"
#include "client/tools/validator.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/log_storage.h"
#include "storage/password_storage.h"
#include "storage/pipeline_storage.h"
#include "storage/process_storage.h"
#include "storage/session_storage.h"

namespace vesk::storage::memory {

// Without indexes beside the map there is nothing to keep in step on a change, at the price of
// scans that grow with the number of accounts.
class AccountStorage : public storage::AccountStorage {
 public:
  // Fails when the ID is malformed or already taken; the other fields are not compared with those
  // of stored accounts.
  utils::Result<vesk::Account> Create(const utils::Context& ctx, const vesk::Account& account) override;
  // Goes by the ID in the record; its other fields play no part.
  utils::Error Delete(const utils::Context& ctx, const vesk::Account& account) override;
  std::optional<vesk::Account> Get(const utils::Context& ctx, const api::UUID& id) override;
  std::optional<vesk::Account> GetByAPIKey(const utils::Context& ctx, const std::string& key) override;
  std::optional<vesk::Account> GetByCert(const utils::Context& ctx, const std::string& cert) override;
  std::optional<vesk::Account> GetByName(const utils::Context& ctx, const std::string& name) override;
  std::vector<vesk::Account> List(const utils::Context& ctx) override;
  // An unknown ID is an error and stores nothing, so this can't stand in for Create.
  utils::Result<vesk::Account> Update(const utils::Context& ctx, const vesk::Account& account) override;

 private:
  // A template without a body here can be used just in the source file that defines it.
  template <class Pred>
  std::optional<vesk::Account> Find(Pred p);
  std::mutex mu_;
  // The key repeats the ID inside the record; Create and Update both derive it from there.
  std::map<api::UUID, vesk::Account> accounts_;
};

// The online flag and the unresponsive mark are separate. SetOnline drives the flag and raises
// events; MarkUnresponsive sets the mark without one, and a sign of life clears it.
class ActorStorage : public storage::ActorStorage {
 public:
  ActorStorage();
  utils::Result<vesk::Actor> Create(const utils::Context& ctx, const vesk::Actor& actor) override;
  // An unknown ID is no error, and deleting an actor that is online calls no handler.
  void Delete(const utils::Context& ctx, const api::UUID& id) override;
  std::optional<vesk::Actor> Get(const utils::Context& ctx, const api::UUID& id) override;
  std::optional<vesk::Actor> GetByName(const utils::Context& ctx, const std::string& name) override;
  // Leaves the online flag alone: an actor can be seen and still count as offline.
  utils::Error JustSeen(const utils::Context& ctx, const api::UUID& id) override;
  std::vector<vesk::Actor> List(const utils::Context& ctx) override;
  std::vector<vesk::Actor> ListAccount(const utils::Context& ctx, const api::UUID& account_id) override;
  std::vector<vesk::Actor> ListKind(const utils::Context& ctx, vesk::Actor_Kind kind) override;
  std::vector<vesk::Actor> ListRole(const utils::Context& ctx, vesk::Actor_Kind kind, const std::string& role) override;
  // `decision` is the moment the caller judged the actor, not the time of this call.
  utils::Error MarkUnresponsive(const utils::Context& ctx, const api::UUID& id, const utils::Time& decision) override;
  void SetEventHandlers(ActorEventHandler up, ActorEventHandler down) override;
  // The handler runs before this returns, so a slow handler holds up the caller but not other
  // users of the storage.
  utils::Error SetOnline(const utils::Context& ctx, const api::UUID& id, bool online) override;
  // Overwrites the online flag and the last-seen time along with the rest, and calls no handler
  // even when the flag changes.
  utils::Result<vesk::Actor> Update(const utils::Context& ctx, const vesk::Actor& actor) override;

 private:
  template <class Pred>
  std::vector<vesk::Actor> Filter(Pred p);
  std::mutex mu_;
  std::map<api::UUID, vesk::Actor> actors_;
  // Not left empty: the constructor and SetEventHandlers put a no-op where no handler is given, so
  // SetOnline can call either one unchecked.
  ActorEventHandler up_, down_;
};

// Keeps the fragments as stored and answers reads fragment by fragment: a
// read gives the whole stored fragment that starts at the position, so a
// budget smaller than that fragment is an error here (the SQL storage cuts
// fragments to the budget; this fixture does not).
class EnvelopeStorage : public storage::EnvelopeStorage {
 public:
  explicit EnvelopeStorage(std::string name = "default");
  // True just when this call turned the envelope from receiving to stalled. The silence must be
  // longer than `d`; exactly `d` isn't enough.
  bool CheckStalled(const utils::Context& ctx, const api::UUID& id, std::chrono::nanoseconds d) override;
  // Does the work of CheckStalled for the whole storage against one reading of the clock, with one
  // event for each envelope marked.
  size_t MarkStalled(const utils::Context& ctx, std::chrono::nanoseconds d) override;
  std::optional<std::vector<std::string>> GetEventTypes(const utils::Context& ctx, const api::UUID& id) override;
  void Purge(const utils::Context& ctx, const EnvelopeFilter& filter) override;
  // Begin with EnvelopeReadPos::StartPos() and pass the position from each result to the next
  // call. A position that is not a border between stored fragments gives an error.
  ReadEnvelopeResult ReadEnvelope(const utils::Context& ctx, const api::UUID& id, const EnvelopeReadPos& pos,
                                  int64_t budget) override;
  utils::Result<EnvelopeStorageReceptionStatus> ReceptionStatus(const utils::Context& ctx,
                                                                const api::UUID& id) override;
  // An empty handler turns the events off, since it is tested before each call.
  void SetEventHandler(EnvelopeStorageEventHandler handler) override;
  utils::Result<StorageStatEntries> Stat(const utils::Context& ctx) override;
  // A resent fragment is accepted without being stored again, and the handler hears of it with its
  // new-data argument false.
  StoreEnvelopeResult StoreEnvelope(const utils::Context& ctx, const vesk::Envelope& fragment) override;

  // How many reads reached this storage (for the tests of wrappers).
  uint64_t reads() const;
  // Batch size of Purge.
  size_t purge_batch = 100;

 private:
  // One fragment with the read positions at its two ends; next_pos equals the pos of the fragment
  // stored after it.
  struct Stored {
    EnvelopePtr fragment;
    EnvelopeReadPos pos, next_pos;
  };
  // What is known of one envelope. `err` is filled when the status becomes an error, and
  // ReadEnvelope and StoreEnvelope hand it out from then on.
  struct Entry {
    // Carries the progress of each event from one fragment to the next, so it has to live as long
    // as the entry.
    tools::EnvelopeValidator validator = tools::NewEnvelopeValidator();
    std::vector<Stored> fragments;
    EnvelopeStorageReceptionStatus status = EnvelopeStorageReceptionReceiving;
    utils::Error err;
    // On the steady clock, so that setting the system time can't make an envelope look stalled.
    std::chrono::steady_clock::time_point last_arrival;
    // Sum of the serialised sizes of the stored fragments, kept up by StoreEnvelope so that Stat
    // needn't measure them again.
    int64_t size = 0;
  };
  // Call with mu_ held: it reads the entry and takes no lock.
  EnvelopeState StateOf(const api::UUID& id, const Entry& e) const;

  std::string name_;
  // Mutable because reads() is const and still has to lock.
  mutable std::mutex mu_;
  std::map<api::UUID, Entry> envelopes_;
  EnvelopeStorageEventHandler handler_;
  // Raised before the envelope is looked up, so failed reads count too.
  uint64_t reads_ = 0;
};

class JobStorage : public storage::JobStorage {
 public:
  // An unknown job has the zero state.
  JobState GetState(const utils::Context& ctx, const JobID& id) override;
  // Tells an unknown job from one whose state is zero, which GetState can't.
  std::optional<JobState> FindState(const utils::Context& ctx, const JobID& id) override;
  // Gives the actor's running detached jobs as they were at the call. The caller owns the list and
  // may change jobs while walking it.
  utils::Result<std::unique_ptr<JobList>> ListDetachedJobByActor(const utils::Context& ctx,
                                                                  const api::UUID& actor_id) override;
  // Pending and running jobs; those that have ended are left out.
  std::vector<Job> ListJobByProcess(const utils::Context& ctx, const api::UUID& process_id) override;
  // `limit` caps the matches returned, not the jobs looked at.
  std::vector<Job> ListPendingJobByActor(const utils::Context& ctx, const api::UUID& actor_id,
                                         const std::optional<JobID>& after, size_t limit) override;
  std::vector<Job> ListRunningJobByEnvelopeID(const utils::Context& ctx, const api::UUID& envelope_id) override;
  // Throws with ErrJobExists for a known ID and leaves the stored state as it was.
  void NewJob(const utils::Context& ctx, const JobID& id, const JobState& state) override;
  utils::Error Purge(const utils::Context& ctx, const std::vector<api::UUID>& process_ids) override;
  // Throws for an unknown job, where GetState would answer with the zero state.
  void SetState(const utils::Context& ctx, const JobID& id, const JobState& state) override;
  // Nothing: the jobs in memory end with their daemon.
  std::vector<Job> TakeOverAbandonedJobs(const utils::Context&) override { return {}; }

 private:
  template <class Pred>
  std::vector<Job> Filter(Pred p);
  std::mutex mu_;
  std::vector<Job> jobs_;  // in storing order
};

// Keeps the interface's default GetProcessesMessages, so asking for ten processes walks the
// entries ten times.
class LogStorage : public storage::LogStorage {
 public:
  std::vector<vesk::LogEntry> GetProcessMessages(const utils::Context& ctx, const api::UUID& process_id,
                                                 vesk::LogLevel level) override;
  void Log(const utils::Context& ctx, const vesk::LogEntry& entry) override;
  int64_t PurgeBefore(const utils::Context& ctx, const utils::Time& t) override;
  utils::Result<vesk::control::StorageStat_Entry> Stat(const utils::Context& ctx) override;

 private:
  std::mutex mu_;
  std::vector<vesk::LogEntry> entries_;
};

// Passwords as a random salt and the SHA-256 of salt and password.
class PasswordStorage : public storage::PasswordStorage {
 public:
  void Reset(const utils::Context& ctx, const api::UUID& account_id) override;
  void Set(const utils::Context& ctx, const api::UUID& account_id, const std::string& password) override;
  bool Verify(const utils::Context& ctx, const api::UUID& account_id, const std::string& password) override;
  std::optional<std::string> Version(const utils::Context& ctx, const api::UUID& account_id) override;

 private:
  // The digest covers the salt, so the two belong together: replacing one without the other leaves
  // a record that the right password no longer matches.
  struct Hashed {
    std::string salt, digest;
  };
  std::mutex mu_;
  // Keyed by account, so an account has one password at most.
  std::map<api::UUID, Hashed> passwords_;
};

class PipelineStorage : public storage::PipelineStorage {
 public:
  std::optional<Pipeline> Load(const utils::Context& ctx, const api::UUID& id) override;
  std::vector<Pipeline> LoadActivePipeline(const utils::Context& ctx) override;
  std::vector<Pipeline> Query(const utils::Context& ctx, const std::string& name, const std::string& version,
                              bool active_only) override;
  utils::Result<api::UUID> Save(const utils::Context& ctx, const Pipeline& pipeline) override;
  // A default argument is taken from the static type of the call, so this nullptr counts for calls
  // through this class; calls through the interface use the default declared there.
  utils::Error SetStatus(const utils::Context& ctx, const api::UUID& id, vesk::PipelineInfo_Status status,
                         const PipelineCheck& check = nullptr) override;

 private:
  std::mutex mu_;
  std::map<api::UUID, Pipeline> pipelines_;  // each with its own info record
};

class ProcessStorage : public storage::ProcessStorage {
 public:
  ProcessStorage();
  ~ProcessStorage() override;
  void AckResult(const utils::Context& ctx, const api::UUID& process_id) override;
  // A process that is not a replay, for a trigger (emitter, envelope) that
  // already has one, is not stored twice: the existing ID is given.
  utils::Result<api::UUID> CreateProcess(const utils::Context& ctx, const Process& process) override;
  utils::Result<bool> EnvelopeIsResponseFor(const utils::Context& ctx, const api::UUID& envelope_id,
                                            const api::UUID& actor_id) override;
  std::map<api::UUID, api::UUID> FindProcessForEnvelope(const utils::Context& ctx,
                                                        const std::vector<api::UUID>& envelope_ids) override;
  utils::Result<std::vector<ProcessNodeInput>> GetInputs(const utils::Context& ctx, const api::UUID& process_id,
                                                         const ProcessNode& node) override;
  PostMortemState GetPostMortemState(const utils::Context& ctx, const api::UUID& process_id) override;
  std::optional<Process> GetProcess(const utils::Context& ctx, const api::UUID& process_id) override;
  std::optional<Process> GetProcessByTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                             const api::UUID& envelope_id) override;
  std::vector<ProcessLogEntry> GetProcessLogEntries(const utils::Context& ctx, const api::UUID& process_id) override;
  ProcessState GetState(const utils::Context& ctx, const api::UUID& process_id) override;
  // The caller owns the updater. As a process has one at a time, keep it no longer than the update
  // takes.
  std::unique_ptr<StateUpdater> GetStateUpdater(const utils::Context& ctx, const api::UUID& process_id) override;
  utils::Result<std::vector<vesk::EnvelopeTarget>> GetTargets(const utils::Context& ctx, const api::UUID& process_id,
                                                              const NodeOutputRef& source,
                                                              const api::UUID& envelope_id, bool no_record,
                                                              const ComputeTargetsFunc& compute) override;
  std::vector<ProcessLogEntry> GetUnprocessedProcessLogEntries(const utils::Context& ctx) override;
  utils::Error ProcessNodeEnd(const utils::Context& ctx, const api::UUID& process_id, const ProcessNode& node,
                              vesk::ActorProcessingState_Status status) override;
  utils::Result<std::vector<api::UUID>> PurgeProcess(const utils::Context& ctx,
                                                     const std::vector<api::UUID>& process_ids) override;
  std::vector<Process> Query(const utils::Context& ctx, const vesk::ProcessFilter& filter) override;
  std::vector<Process> QueryPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                       const std::vector<vesk::PMProcess_Status>& statuses) override;
  utils::Result<ProcessSummary> QuerySummary(const utils::Context& ctx, const vesk::ProcessFilter& filter) override;
  void SetEventHandlers(ProcessEventStatusHandler handler) override;
  void SetPipeline(const utils::Context& ctx, const api::UUID& process_id, const api::UUID& pipeline_id,
                   const NodeOutputRef& source) override;
  void SetPostMortemState(const utils::Context& ctx, const api::UUID& process_id,
                          const PostMortemState& state) override;
  void SetProcessLogEntryHandler(ProcessLogEntryHandler handler) override;
  utils::Error SetStatus(const utils::Context& ctx, const api::UUID& process_id, vesk::Process_Status status,
                         const std::string& reason) override;
  utils::Error UpdateReceiveStatus(const utils::Context& ctx, const Reception& reception,
                                   storage::ReceptionStatus status) override;
  utils::Result<bool> UpdateReceiveStatusOnce(const utils::Context& ctx, const Reception& reception,
                                              storage::ReceptionStatus status) override;

  // Declared without a body, so its fields can change without touching this header or the code
  // that includes it.
  struct Impl;

 private:
  // A shared_ptr can be destroyed where Impl is still incomplete, which a unique_ptr with its
  // default deleter can't. Copying the pointer shares the state and keeps it alive.
  std::shared_ptr<Impl> impl_;
};

class SessionStorage : public storage::SessionStorage {
 public:
  utils::Error Delete(const utils::Context& ctx, const std::string& token) override;
  utils::Error DeleteOlderThan(const utils::Context& ctx, const utils::Time& t) override;
  utils::Result<Session> Get(const utils::Context& ctx, const std::string& token) override;
  utils::Result<std::vector<Session>> List(const utils::Context& ctx) override;
  utils::Error Set(const utils::Context& ctx, const Session& session) override;

 private:
  std::mutex mu_;
  // The token is the sole key, so two sessions with the same token can't stand side by side.
  std::map<std::string, Session> sessions_;
};

}  // namespace vesk::storage::memory
