#pragma once
// Processes, their states, process log entries, routes and post-mortem
// records. Lookups give no record when absent; database failures are raised.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "storage/callbacks.h"
#include "storage/graph.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Actor;
class EnvelopeTarget;
class ProcessFilter;
enum Process_Status : int;
enum ActorProcessingState_Status : int;
enum LogLevel : int;
enum PMProcess_Status : int;
}  // namespace vesk

namespace vesk::storage {

class JobStorage;
class PreparedStore;

// A locked read-modify-write of one process state: it holds the state's
// lock from GetStateUpdater to Unlock, so writers of one process run one
// after another. Dropped without Unlock, it rolls back and releases.
class StateUpdater {
 public:
  virtual ~StateUpdater() = default;
  // The state as loaded, or as last Set.
  virtual utils::Result<ProcessState> Get(const utils::Context& ctx) = 0;
  // Writes the state inside the held transaction.
  virtual utils::Error Set(const utils::Context& ctx, const ProcessState& state) = 0;
  // Marks that log entry processed; an ID that is not decimal is an error.
  virtual utils::Error MarkLogEntry(const utils::Context& ctx, const std::string& id, bool processing_error) = 0;
  // Commits everything done through the updater and releases the lock.
  virtual utils::Error Unlock() = 0;
};

// The entries of one process that ApplyLogEntries gives to apply: the
// process, its state as stored (the caller leaves the new state in its
// place) and the entries still unapplied, in the order given.
struct PendingEntries {
  Process process;
  ProcessState state;
  std::vector<ProcessLogEntry> entries;
  // Set by the caller: indexes of the entries marked in error; when
  // `leave`, the state is not written and the entries stay unapplied.
  std::vector<size_t> inError;
  bool leave = false;
};
// Runs inside the applying transaction, with the states locked. An
// application tried again calls it again, with no entries at all when
// none is left to apply: only what its last call left is committed.
using ApplyEntriesFunc = std::function<void(std::vector<PendingEntries>&)>;

// What the compute function of GetTargets gives.
struct ComputedTargets {
  std::vector<vesk::EnvelopeTarget> Targets;
  bool IsResponse = false;
  utils::Error Err;
};
using ComputeTargetsFunc = std::function<ComputedTargets()>;

// What one envelope fragment leaves in its process: the pipeline binding
// (when set), its route (when asked: read, or computed and recorded as
// GetTargets does) and its reception (when `once`, unless the process's
// log holds it with that status already).
struct FragmentSteps {
  struct Binding {
    api::UUID PipelineID;
    NodeOutputRef Source;
  };
  std::optional<Binding> Bind;
  bool Route = false;
  // No process knew the envelope when its sender was checked: a storage
  // may record the route without looking for one first (a writer racing
  // for the same route meets the others at its key).
  bool RouteNew = false;
  Reception Received;
  ReceptionStatus Status = ReceptionOngoing;
  bool Once = false;
  // The envelope's store, written in the same transaction before the
  // steps; only for a storage that WritesStore it (which then sets
  // Written). A store that finds the envelope stored already fails the
  // whole transaction: nothing is written, and the failure returned Is
  // ErrEnvelopeComplete. A reception asked once and recorded already
  // leaves the store unwritten too: whoever recorded it stored the
  // envelope first.
  PreparedStore* Store = nullptr;
};

// A process as an export reads it: the record, its state and, once DONE
// or ERROR, its post-mortem state.
struct ProcessExportRecord {
  Process process;
  ProcessState state;  // status INITIAL when it has no state yet
  std::optional<PostMortemState> pmState;
};

class ProcessStorage {
 public:
  virtual ~ProcessStorage() = default;
  // Appends a result-acknowledgement entry; the log-entry handler gets it after commit.
  virtual void AckResult(const utils::Context& ctx, const api::UUID& process_id) = 0;
  // Stores a new process under its ID (a new random one when zero), which
  // it gives; zero GroupID and ReplayOf are stored as none. A first process
  // (no ReplayOf) of a trigger that already has one is not stored: the ID
  // given is then that process's.
  virtual utils::Result<api::UUID> CreateProcess(const utils::Context& ctx, const Process& process) = 0;
  // True when the envelope was routed, in some process, to that actor's input "response".
  virtual utils::Result<bool> EnvelopeIsResponseFor(const utils::Context& ctx, const api::UUID& envelope_id,
                                                    const api::UUID& actor_id) = 0;
  // For each envelope that a process routed or was triggered by, that process.
  virtual std::map<api::UUID, api::UUID> FindProcessForEnvelope(const utils::Context& ctx,
                                                                const std::vector<api::UUID>& envelope_ids) = 0;
  // Envelopes routed to the node's inputs, with the input names.
  virtual utils::Result<std::vector<ProcessNodeInput>> GetInputs(const utils::Context& ctx,
                                                                 const api::UUID& process_id,
                                                                 const ProcessNode& node) = 0;
  virtual PostMortemState GetPostMortemState(const utils::Context& ctx, const api::UUID& process_id) = 0;
  virtual std::optional<Process> GetProcess(const utils::Context& ctx, const api::UUID& process_id) = 0;
  // The process of that emitter and trigger envelope.
  virtual std::optional<Process> GetProcessByTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                                     const api::UUID& envelope_id) = 0;
  virtual std::vector<ProcessLogEntry> GetProcessLogEntries(const utils::Context& ctx,
                                                            const api::UUID& process_id) = 0;
  virtual ProcessState GetState(const utils::Context& ctx, const api::UUID& process_id) = 0;
  // The records of those of `ids` that exist, in no particular order. The
  // SQL storage reads them in one statement; this default reads one by one.
  virtual std::vector<ProcessExportRecord> GetProcessesForExport(const utils::Context& ctx,
                                                                 const std::vector<api::UUID>& ids);
  // GetProcessLogEntries of each of `ids`; a process without entries may be
  // absent. Set-based in the SQL storage, one by one by default.
  virtual std::map<api::UUID, std::vector<ProcessLogEntry>> GetProcessLogEntriesOf(
      const utils::Context& ctx, const std::vector<api::UUID>& ids);
  // Locks the process's state and loads it; raises when it cannot be loaded.
  virtual std::unique_ptr<StateUpdater> GetStateUpdater(const utils::Context& ctx, const api::UUID& process_id) = 0;
  // Targets recorded for (process, source, envelope), or those of `compute`,
  // recorded with one emission entry each unless it failed or `no_record`.
  virtual utils::Result<std::vector<vesk::EnvelopeTarget>> GetTargets(const utils::Context& ctx,
                                                                      const api::UUID& process_id,
                                                                      const NodeOutputRef& source,
                                                                      const api::UUID& envelope_id, bool no_record,
                                                                      const ComputeTargetsFunc& compute) = 0;
  // Applies log entries of any number of processes in one transaction:
  // locks the state of each of their processes (in one order shared by
  // every applier, so that appliers of overlapping sets cannot deadlock),
  // marks those entries that are still unapplied as applied, gives them by
  // process, in the order of the processes' first entries, to `apply`,
  // writes the states back and commits. Entries applied already (by another
  // daemon, or by a commit reported failed that went through) and those of
  // processes that do not exist are left out, and so is a process left
  // without entries. Nothing is applied when it fails: the failure, or what
  // `apply` raised, is returned. This default holds a StateUpdater per
  // process, taken in the order of their IDs, and unlocks them one after
  // another: each process's application is whole, the group's is not.
  virtual utils::Error ApplyLogEntries(const utils::Context& ctx, const std::vector<ProcessLogEntry>& entries,
                                       const ApplyEntriesFunc& apply);
  // Every entry not yet marked processed, of all processes.
  virtual std::vector<ProcessLogEntry> GetUnprocessedProcessLogEntries(const utils::Context& ctx) = 0;
  // Ends a job's node with its job: unless `jobs` holds the job SUCCESS or
  // ERROR, appends the node-end entry of the job's node with `status` (the
  // log-entry handler gets it after commit), saves the job as `state` and
  // gives true. A job stored ended gives false, its status in *stored when
  // asked, and nothing is written; a job not stored is refused with "no
  // such job: <id>". The SQL storage does it in one statement for a `jobs`
  // that is the SQL job storage; this default reads the job, appends the
  // entry, then saves the job.
  virtual utils::Result<bool> EndJobNode(const utils::Context& ctx, JobStorage& jobs, const JobID& id,
                                         const JobState& state, vesk::ActorProcessingState_Status status,
                                         vesk::ActorProcessingState_Status* stored = nullptr);
  // Appends a node-end entry; the log-entry handler gets it after commit.
  virtual utils::Error ProcessNodeEnd(const utils::Context& ctx, const api::UUID& process_id, const ProcessNode& node,
                                      vesk::ActorProcessingState_Status status) = 0;
  // Deletes those that are DONE or ERROR and gives their IDs.
  virtual utils::Result<std::vector<api::UUID>> PurgeProcess(const utils::Context& ctx,
                                                             const std::vector<api::UUID>& process_ids) = 0;
  virtual std::vector<Process> Query(const utils::Context& ctx, const vesk::ProcessFilter& filter) = 0;
  // Post-mortem status among `statuses` (all when none), level ERROR only
  // when `level` is ERROR.
  virtual std::vector<Process> QueryPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                               const std::vector<vesk::PMProcess_Status>& statuses) = 0;
  // The same processes, each with its state and post-mortem state (both of
  // every process that has a state), for a listing that shows them. The
  // SQL storage reads them in one statement; this default asks for the
  // states of the processes found.
  virtual std::vector<ProcessExportRecord> QueryPostMortemRecords(const utils::Context& ctx, vesk::LogLevel level,
                                                                  const std::vector<vesk::PMProcess_Status>& statuses);
  virtual utils::Result<ProcessSummary> QuerySummary(const utils::Context& ctx, const vesk::ProcessFilter& filter) = 0;
  // An absent handler becomes NoOpProcessEventStatusHandler.
  virtual void SetEventHandlers(ProcessEventStatusHandler handler) = 0;
  // Records the matched pipeline and the source output.
  virtual void SetPipeline(const utils::Context& ctx, const api::UUID& process_id, const api::UUID& pipeline_id,
                           const NodeOutputRef& source) = 0;
  virtual void SetPostMortemState(const utils::Context& ctx, const api::UUID& process_id,
                                  const PostMortemState& state) = 0;
  // An absent handler becomes VoidProcessLogEntryHandler.
  virtual void SetProcessLogEntryHandler(ProcessLogEntryHandler handler) = 0;
  // Checked by CheckProcessStatusTransition; "no such process: %s" for an
  // unknown one; after commit the status handler gets (process, old, new).
  virtual utils::Error SetStatus(const utils::Context& ctx, const api::UUID& process_id, vesk::Process_Status status,
                                 const std::string& reason) = 0;
  // Appends a reception entry; the log-entry handler gets it after commit.
  virtual utils::Error UpdateReceiveStatus(const utils::Context& ctx, const Reception& reception,
                                           storage::ReceptionStatus status) = 0;
  // The same, unless the process's log already holds this reception with
  // this status: false then, and nothing is written. Writers of one
  // (process, envelope) take turns, so of two at once only one appends.
  virtual utils::Result<bool> UpdateReceiveStatusOnce(const utils::Context& ctx, const Reception& reception,
                                                      storage::ReceptionStatus status) = 0;
  // The steps of a fragment, in that order; false when a reception asked
  // once was recorded already (then nothing is written). The SQL storage
  // writes them together, in one transaction; this default makes them one
  // by one (SetPipeline, GetTargets, UpdateReceiveStatus[Once]).
  virtual utils::Result<bool> RecordFragment(const utils::Context& ctx, const FragmentSteps& steps,
                                             const ComputeTargetsFunc& compute);
  // Whether RecordFragment writes this store with the steps (never, by
  // default): a store it does not write is the caller's to write first.
  virtual bool WritesStore(const PreparedStore& store, const FragmentSteps& steps) const {
    (void)store;
    (void)steps;
    return false;
  }
};

// Whether a process may go from `current` to `next`: from NOSTATUS,
// INITIAL and RUNNING to any greater status; from PAUSED to RUNNING, PAUSED,
// DONE or ERROR; DONE and ERROR only to themselves. A refusal is
// "invalid state transition: %s -> %s" with the upper-case names.
utils::Error CheckProcessStatusTransition(vesk::Process_Status current, vesk::Process_Status next);

}  // namespace vesk::storage
