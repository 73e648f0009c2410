#pragma once
// Processes on PostgreSQL: process rows, one state row per process, the
// process log (entries appended in the transaction of the change that
// caused them and handed to the log-entry handler after commit), routes and
// their targets, queries, post-mortem columns and purge.
//
// Writers of one process are serialised: a StateUpdater, and
// ApplyLogEntries for each process it applies, holds the state row's lock
// (and a transaction lock on the process, which also covers a state row
// that does not exist yet) until its commit.
#include <memory>

#include "client/logger/logger.h"
#include "storage/process_storage.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

class ProcessStorage : public storage::ProcessStorage {
 public:
  // `db` is the pool of the process storage. The logger gets
  // "storage"="process" and "implementation"="sql".
  ProcessStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log);

  void AckResult(const utils::Context& ctx, const api::UUID& process_id) override;
  utils::Result<api::UUID> CreateProcess(const utils::Context& ctx, const storage::Process& process) override;
  utils::Result<bool> EnvelopeIsResponseFor(const utils::Context& ctx, const api::UUID& envelope_id,
                                            const api::UUID& actor_id) override;
  std::map<api::UUID, api::UUID> FindProcessForEnvelope(const utils::Context& ctx,
                                                        const std::vector<api::UUID>& envelope_ids) override;
  utils::Result<std::vector<storage::ProcessNodeInput>> GetInputs(const utils::Context& ctx,
                                                                  const api::UUID& process_id,
                                                                  const storage::ProcessNode& node) override;
  storage::PostMortemState GetPostMortemState(const utils::Context& ctx, const api::UUID& process_id) override;
  std::optional<storage::Process> GetProcess(const utils::Context& ctx, const api::UUID& process_id) override;
  // After a replay several processes share a trigger: the newest one (by
  // creation time, then ID) is given.
  std::optional<storage::Process> GetProcessByTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                                      const api::UUID& envelope_id) override;
  // In writing order (by ID).
  std::vector<storage::ProcessLogEntry> GetProcessLogEntries(const utils::Context& ctx,
                                                             const api::UUID& process_id) override;
  storage::ProcessState GetState(const utils::Context& ctx, const api::UUID& process_id) override;
  // One statement for all of them.
  std::vector<storage::ProcessExportRecord> GetProcessesForExport(const utils::Context& ctx,
                                                                  const std::vector<api::UUID>& ids) override;
  // One statement for all of them, in writing order within each process.
  std::map<api::UUID, std::vector<storage::ProcessLogEntry>> GetProcessLogEntriesOf(
      const utils::Context& ctx, const std::vector<api::UUID>& ids) override;
  std::unique_ptr<storage::StateUpdater> GetStateUpdater(const utils::Context& ctx,
                                                         const api::UUID& process_id) override;
  // Four statements whatever the number of processes and entries: the
  // locks, the marks with the reads, the writes, the commit.
  utils::Error ApplyLogEntries(const utils::Context& ctx, const std::vector<storage::ProcessLogEntry>& entries,
                               const storage::ApplyEntriesFunc& apply) override;
  utils::Result<std::vector<vesk::EnvelopeTarget>> GetTargets(const utils::Context& ctx, const api::UUID& process_id,
                                                              const storage::NodeOutputRef& source,
                                                              const api::UUID& envelope_id, bool no_record,
                                                              const storage::ComputeTargetsFunc& compute) override;
  // In writing order (by ID).
  std::vector<storage::ProcessLogEntry> GetUnprocessedProcessLogEntries(const utils::Context& ctx) override;
  utils::Error ProcessNodeEnd(const utils::Context& ctx, const api::UUID& process_id,
                              const storage::ProcessNode& node, vesk::ActorProcessingState_Status status) override;
  // One statement when `jobs` is the SQL job storage (of this database):
  // the job's save and the entry commit together or not at all. Another
  // job storage gets the default's reads and writes.
  utils::Result<bool> EndJobNode(const utils::Context& ctx, storage::JobStorage& jobs, const storage::JobID& id,
                                 const storage::JobState& state, vesk::ActorProcessingState_Status status,
                                 vesk::ActorProcessingState_Status* stored) override;
  utils::Result<std::vector<api::UUID>> PurgeProcess(const utils::Context& ctx,
                                                     const std::vector<api::UUID>& process_ids) override;
  // The older StatusChangedFrom/To act as the bounds of StatusChanged that
  // it lacks (on a copy: the caller's filter is left as it is).
  std::vector<storage::Process> Query(const utils::Context& ctx, const vesk::ProcessFilter& filter) override;
  std::vector<storage::Process> QueryPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                                const std::vector<vesk::PMProcess_Status>& statuses) override;
  // One statement; a process without a state has neither state nor
  // post-mortem state (status INITIAL).
  std::vector<storage::ProcessExportRecord> QueryPostMortemRecords(
      const utils::Context& ctx, vesk::LogLevel level, const std::vector<vesk::PMProcess_Status>& statuses) override;
  utils::Result<storage::ProcessSummary> QuerySummary(const utils::Context& ctx,
                                                      const vesk::ProcessFilter& filter) override;
  void SetEventHandlers(storage::ProcessEventStatusHandler handler) override;
  void SetPipeline(const utils::Context& ctx, const api::UUID& process_id, const api::UUID& pipeline_id,
                   const storage::NodeOutputRef& source) override;
  void SetPostMortemState(const utils::Context& ctx, const api::UUID& process_id,
                          const storage::PostMortemState& state) override;
  void SetProcessLogEntryHandler(storage::ProcessLogEntryHandler handler) override;
  utils::Error SetStatus(const utils::Context& ctx, const api::UUID& process_id, vesk::Process_Status status,
                         const std::string& reason) override;
  utils::Error UpdateReceiveStatus(const utils::Context& ctx, const storage::Reception& reception,
                                   storage::ReceptionStatus status) override;
  utils::Result<bool> UpdateReceiveStatusOnce(const utils::Context& ctx, const storage::Reception& reception,
                                              storage::ReceptionStatus status) override;
  // One statement for all the steps, in a transaction only for a reception
  // recorded once.
  utils::Result<bool> RecordFragment(const utils::Context& ctx, const storage::FragmentSteps& steps,
                                     const storage::ComputeTargetsFunc& compute) override;
  // A store of the SQL envelope storage (on the same database).
  bool WritesStore(const storage::PreparedStore& store, const storage::FragmentSteps& steps) const override;

  // Steps shared by the operations, each inside the caller's transaction.
  std::optional<storage::Process> LoadProcess(RawSQLTxHelper& tx, const api::UUID& id);
  // Locking also takes the process's transaction lock first, so that
  // writers of a process without a state row wait for each other too.
  storage::ProcessState LoadState(RawSQLTxHelper& tx, const api::UUID& id, bool lock);
  utils::Error SaveState(RawSQLTxHelper& tx, const api::UUID& id, const storage::ProcessState& state);
  // Appends the entry in one statement of its own (its ID, process and
  // time are set here), then hands it to the log-entry handler.
  storage::ProcessLogEntry AppendLogEntry(const utils::Context& ctx, const api::UUID& process_id,
                                          storage::ProcessLogEntry e);
  // Takes the reception's lock (held until the transaction ends, so that
  // the next writer of it reads what this one appends) and tells whether
  // the process's log holds the reception with that status.
  bool LockReception(RawSQLTxHelper& tx, const storage::Reception& reception, storage::ReceptionStatus status);

  RawSQLTxHelper MustBeginContext(const utils::Context& ctx) const { return base_.MustBeginContext(ctx); }
  const logger::BaseLogger& logger() const { return base_.logger; }

 private:
  std::vector<storage::ProcessLogEntry> ReadLog(const utils::Context& ctx, const std::string& where,
                                                const sqldb::Params& params);
  std::vector<storage::Process> ReadProcesses(ReadHelper& rd, const std::string& sql,
                                              const sqldb::Params& params);
  // One attempt of ApplyLogEntries; false when the save found a state row
  // it had not read (folded only), with nothing written.
  utils::Result<bool> applyLogEntriesOnce(const utils::Context& ctx, const std::vector<storage::ProcessLogEntry>& entries,
                                          const sqldb::TextArray& serials, const std::vector<std::string>& processTexts,
                                          const storage::ApplyEntriesFunc& apply, bool folded);

  RawSQLBase base_;
  storage::ProcessEventStatusHandler on_status_;
  storage::ProcessLogEntryHandler on_entries_;
};

std::shared_ptr<ProcessStorage> NewProcessStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log);

// The process columns, in the order ReadProcessRow expects them.
extern const char* const kProcessColumns;
storage::Process ReadProcessRow(const sqldb::Row& row);
// The process, state and post-mortem columns, in the order ReadRecordRow
// expects them; FROM process LEFT OUTER JOIN process_state.
extern const char* const kRecordColumns;
// The post-mortem state read for a state that is DONE or ERROR, or for any
// state when `any_pm`.
storage::ProcessExportRecord ReadRecordRow(const sqldb::Row& row, bool any_pm);

// The route.source text of a source output: compact JSON {"NodeID","Output"}
// with <, > and & written as \u003c, \u003e and \u0026.
std::string RouteSourceJSON(const storage::NodeOutputRef& source);

}  // namespace vesk::sqlstorage
