#pragma once
// Jobs of the director on the table job, in plain SQL. Each write and
// each read of one job is one statement on its own (no BEGIN, no COMMIT),
// as are the listings of bounded size (one process's jobs, one envelope's
// readers, a queue's page); ListJobByProcesses reads through a cursor in
// pages and ListDetachedJobByActor hands its cursor (and its connection)
// to the caller until Close.
#include <memory>

#include "client/logger/logger.h"
#include "storage/job_storage.h"
#include "storage/sql/tx.h"

namespace vesk::sqlstorage {

class JobStorage final : public storage::JobStorage {
 public:
  // The logger gets "storage"="job" and "implementation"="sql".
  JobStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log);

  // An unknown job raises sqlmodel::ErrNoRows.
  storage::JobState GetState(const utils::Context& ctx, const storage::JobID& id) override;
  std::optional<storage::JobState> FindState(const utils::Context& ctx, const storage::JobID& id) override;
  // One statement; the process's state row is read on this storage's
  // database, which holds the SQL process storage's rows too (`processes`
  // is not asked). Given an offer, the statement saves it too where it
  // may, and then commits on its own.
  std::optional<storage::JobRunState> GetRunState(const utils::Context& ctx, storage::ProcessStorage& processes,
                                                  const storage::JobID& id,
                                                  const storage::RunOffer* offer = nullptr) override;
  // One statement, on the status index of the process states.
  storage::ReadyNodesPage ReadyNodesWithoutJob(const utils::Context& ctx, storage::ProcessStorage& processes,
                                               const utils::Time& before, const std::optional<api::UUID>& after,
                                               size_t limit) override;
  utils::Result<std::unique_ptr<storage::JobList>> ListDetachedJobByActor(const utils::Context& ctx,
                                                                           const api::UUID& actor_id) override;
  std::vector<storage::Job> ListJobByProcess(const utils::Context& ctx, const api::UUID& process_id) override;
  // One statement for all of them.
  std::map<api::UUID, std::vector<storage::Job>> ListJobByProcesses(const utils::Context& ctx,
                                                                    const std::vector<api::UUID>& process_ids) override;
  std::vector<storage::Job> ListPendingJobByActor(const utils::Context& ctx, const api::UUID& actor_id,
                                                  const std::optional<storage::JobID>& after,
                                                  size_t limit) override;
  std::vector<storage::Job> ListRunningJobByEnvelopeID(const utils::Context& ctx,
                                                       const api::UUID& envelope_id) override;
  void NewJob(const utils::Context& ctx, const storage::JobID& id, const storage::JobState& state) override;
  utils::Error Purge(const utils::Context& ctx, const std::vector<api::UUID>& process_ids) override;
  void SetState(const utils::Context& ctx, const storage::JobID& id, const storage::JobState& state) override;
  std::vector<storage::Job> TakeOverAbandonedJobs(const utils::Context& ctx) override;
  ~JobStorage() override;

 private:
  // Takes the share again when its session was lost (the database
  // restarted), at most once per kShareCheck.
  void keepShare(const utils::Context& ctx);

  // One statement on a pooled session in its own implicit transaction,
  // traced like the statements of a transaction.
  sqldb::Rows exec(const utils::Context& ctx, std::string_view sql, const sqldb::Params& params);
  // The rows of one statement, for listings of bounded size.
  std::vector<storage::Job> Select(const utils::Context& ctx, const std::string& where, const std::string& order,
                                   const sqldb::Params& params);
  // Through a cursor, for listings of any size.
  std::vector<storage::Job> Collect(const utils::Context& ctx, const std::string& where, const std::string& order,
                                    const sqldb::Params& params);

  RawSQLBase base_;
  std::mutex shareMu_;
  std::optional<sqldb::Conn> share_;
  std::chrono::steady_clock::time_point nextShareCheck_;
};

std::shared_ptr<JobStorage> NewJobStorage(std::shared_ptr<sqlmodel::DbMap> db, const logger::BaseLogger& log);

}  // namespace vesk::sqlstorage
