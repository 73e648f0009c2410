#pragma once
// One run of one job on its actor handler's worker: checks that the actor
// is online and the process runs, builds the request with the first
// fragment of each input, calls Process of the actor's ActorAgent service,
// follows the streamed replies, retries by the kind of failure and saves
// every change of the job's state. It answers whether the job is finished
// with or must be given back to the queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "process/pipelines.h"
#include "storage/job_storage.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::api {
struct ActorAgentClient;
}

namespace vesk::services::director {

// Tries of a node end that the database failed to record, FailedRunDelay
// apart.
inline constexpr int kEndAttempts = 60;

class ActorHandler;

// The wait after the actor answered that it is too busy, given the
// attempts made so far in this run: 1 s, grown by factor percent per
// earlier attempt and capped at delay_max (integer nanoseconds).
std::chrono::nanoseconds TooBusyDelay(unsigned attempt_count, std::chrono::nanoseconds delay_max,
                                      int64_t increase_factor);

// The ActorAgent calls of an actor: on the daemon's connection, with reply
// inboxes under "_INBOX.<account uuid>.out.".
std::string ActorAgentInboxPrefix(const vesk::Actor& actor);

class JobRunner {
 public:
  // `job` is the worker's copy, changed in place so that the worker sees
  // its state also when a failure escapes. `cancel` ends `ctx` (the run
  // context); `workerCtx` ends when the handler is stopped.
  JobRunner(ActorHandler& handler, storage::Job& job, utils::Context ctx, utils::Context softCtx,
            utils::Context::CancelFunc cancel, utils::Context workerCtx, logger::BaseLogger log);

  // True when finished with the job, false to push it back. Database
  // failures are raised, with the job's status already PENDING unless the
  // actor ended it.
  bool run();

 private:
  enum class BusyOutcome { Retry, GiveUp, PushBack };

  bool actorIsOnline();
  // The job as read again before the run; false when it ended or is gone.
  bool jobIsOpen(const std::optional<storage::JobRunState>& stored);
  // True when the process may run jobs.
  bool processIsRunning(vesk::Process_Status status);
  // The pipeline, read once; none (after logging) when the job is ignored.
  process::PipelinePtr getPipeline(bool* ignored);
  // The request, or none with the answer of the run in *answer. `known`:
  // the node's inputs read with the job, used by the first attempt only.
  std::optional<vesk::ActorProcessRequest> makeRequest(bool* answer,
                                                       const std::vector<storage::ProcessNodeInput>* known);
  api::ActorAgentClient getAgent() const;
  bool callProcessAttempts(const vesk::ActorProcessRequest& request);
  utils::Error callProcess(const vesk::ActorProcessRequest& request);
  void handleProcessResponse(const vesk::ActorProcessingState& reply);
  // Calls `record` again while it raises (the database failing),
  // kEndAttempts times in all, FailedRunDelay apart; logs `failure`.
  void recordUntilStored(const std::function<utils::Error()>& record, const logger::BaseLogger& log,
                         const std::string& failure);
  // Ends the job's node through the Director service, trying again while
  // the database fails; with `withJob`, the job's state goes with the end
  // (then it need not be saved again when the end stored it).
  void endNode(const vesk::ActorProcessingState& end, bool withJob = false);
  // Fails the process after a stall or failure of an input, trying again
  // while the database fails.
  void failProcess(const std::string& reason);
  void handleSuccess();
  // JustSeen of the actor, unless stored less than SeenInterval ago.
  void recordSeen();
  bool handleTimeoutErr();
  BusyOutcome handleServerTooBusy(const utils::Error& err);
  void handleCanceled(const utils::Error& err);
  void handleUnexpectedError(const utils::Error& err);
  void processError(const std::string& message);
  void processWarning(const std::string& message);
  void observeJobDurations(const std::string& status);
  void saveState();
  // The handler was stopped (actor offline, daemon stopping), not the
  // process or its inputs.
  bool stoppedByHandler() const { return workerCtx_.Done(); }
  bool actorEnded() const;
  // Whether the job's end is recorded, by a reply of this run or in the
  // storage; the job then takes the stored state. A storage that fails to
  // answer counts as no end.
  bool endRecorded();
  // Whether one of the job's inputs was given up for a later attempt's
  // envelope (read from the log; a failing read counts as no).
  bool inputGivenUp();

  ActorHandler& h_;
  storage::Job& job_;
  process::PipelinePtr pipeline_;
  utils::Time processStart_, processEnd_;
  utils::Context ctx_;
  utils::Context softCtx_;
  utils::Context::CancelFunc cancel_;
  utils::Context workerCtx_;
  logger::BaseLogger log_;
  unsigned timeoutCount_ = 0;
  // Calls made by this run (the back-off after a too-busy answer); the
  // job's AttemptCount counts the calls of every run.
  unsigned runAttempts_ = 0;
  // The state last stored by this run (or read at its start).
  std::optional<storage::JobState> saved_;
  // The running attempt was counted already, by an end in its reply.
  bool attemptCounted_ = false;
  // The call failed on an input given up for a later one.
  bool inputGivenUp_ = false;
  std::string actorIDText_;
};

}  // namespace vesk::services::director
