#pragma once
// Jobs of actors, keyed by JobID. Database failures are raised.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/api/uuid.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::storage {

class ProcessStorage;

// What a run reads before it calls the actor: the job as stored and the
// status of its process, and the node's inputs when the storage read them
// in the same statement (as ProcessStorage::GetInputs gives them).
struct JobRunState {
  JobState Job;
  vesk::Process_Status ProcessStatus{};  // INITIAL for a process without a state
  std::optional<std::vector<ProcessNodeInput>> Inputs;
  // The job as saved offered in the same statement (see RunOffer), when
  // the storage did.
  std::optional<JobState> Offered;
};

// What a run saves as it offers the job: RUNNING, the first attempt dated
// `At` when none is, an attempt count of at least `AttemptCount`, and the
// envelopes of the node's inputs.
struct RunOffer {
  utils::Time At;
  unsigned AttemptCount = 0;
};

// A cursor over jobs; it holds a read open until Close, which the caller
// always calls (the destructor closes too).
// A page of ReadyNodesWithoutJob: the jobs to make, and the last process
// looked at when more processes may follow (none at the end).
struct ReadyNodesPage {
  std::vector<JobID> Nodes;
  std::optional<api::UUID> Next;
};

class JobList {
 public:
  virtual ~JobList() = default;
  // Moves to the next job; false at the end.
  virtual bool Next() = 0;
  virtual utils::Result<Job> Get() = 0;
  virtual void Close() = 0;
};

class JobStorage {
 public:
  virtual ~JobStorage() = default;
  virtual JobState GetState(const utils::Context& ctx, const JobID& id) = 0;
  // The stored state; none when the job is not stored.
  virtual std::optional<JobState> FindState(const utils::Context& ctx, const JobID& id) = 0;
  // The stored state with the status of the job's process, as
  // ProcessStorage::GetState gives it; none when the job is not stored. The
  // SQL storage reads both and the node's inputs in one statement; this
  // default reads the job, then the process's state from `processes`, and
  // leaves the inputs to be read.
  // Given `offer`, a storage may save the job offered in the same
  // statement, and then says so in Offered: only a job that is open (not
  // ended, not RUNNING detached) of a process that runs (at most RUNNING,
  // or without a state) whose node's inputs have names all different. Job
  // is then the job as it was before. This default never does.
  virtual std::optional<JobRunState> GetRunState(const utils::Context& ctx, ProcessStorage& processes,
                                                 const JobID& id, const RunOffer* offer = nullptr);
  // The actor's RUNNING jobs that are detached.
  virtual utils::Result<std::unique_ptr<JobList>> ListDetachedJobByActor(const utils::Context& ctx,
                                                                          const api::UUID& actor_id) = 0;
  // The process's PENDING and RUNNING jobs.
  virtual std::vector<Job> ListJobByProcess(const utils::Context& ctx, const api::UUID& process_id) = 0;
  // ListJobByProcess of each of those processes; one without jobs may be
  // absent. Set-based in the SQL storage, one by one by default.
  virtual std::map<api::UUID, std::vector<Job>> ListJobByProcesses(const utils::Context& ctx,
                                                                   const std::vector<api::UUID>& process_ids);
  // The actor's PENDING jobs in storing order, at most `limit`, after `after` when given.
  virtual std::vector<Job> ListPendingJobByActor(const utils::Context& ctx, const api::UUID& actor_id,
                                                 const std::optional<JobID>& after, size_t limit) = 0;
  // RUNNING jobs that have the envelope among their input envelopes.
  virtual std::vector<Job> ListRunningJobByEnvelopeID(const utils::Context& ctx, const api::UUID& envelope_id) = 0;
  // The nodes ready to run (active, their input started) that have no job,
  // of at most `limit` RUNNING processes whose node states last changed
  // before `before`, taken in process ID order after `after` when given:
  // the jobs whose node-ready event was lost. The SQL storage reads them
  // in one statement on its own database, which holds the SQL process
  // storage's rows too; this default asks `processes`.
  virtual ReadyNodesPage ReadyNodesWithoutJob(const utils::Context& ctx, ProcessStorage& processes,
                                              const utils::Time& before, const std::optional<api::UUID>& after,
                                              size_t limit);
  // A key already stored raises a failure that Is ErrJobExists.
  virtual void NewJob(const utils::Context& ctx, const JobID& id, const JobState& state) = 0;
  // Deletes the jobs of those processes.
  virtual utils::Error Purge(const utils::Context& ctx, const std::vector<api::UUID>& process_ids) = 0;
  // A job stored SUCCESS or ERROR keeps its status, and its detached flag
  // unless the state saved has that same status: a late save of a run
  // cannot bring an ended job back. The attempt count never goes down (a
  // lower one keeps the stored count). The rest is saved as given.
  virtual void SetState(const utils::Context& ctx, const JobID& id, const JobState& state) = 0;
  // Called once as a daemon starts, before it runs any job. Jobs RUNNING
  // and not detached are run by a live daemon only while its call to the
  // actor lasts: when no other daemon is live on the storage, nobody runs
  // them any more (their daemon died in the call), so they are put back to
  // PENDING, their attempt count raised by the call that died, and given.
  // A detached job is the actor's to end and stays.
  virtual std::vector<Job> TakeOverAbandonedJobs(const utils::Context& ctx) = 0;
};

}  // namespace vesk::storage
