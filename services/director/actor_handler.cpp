/*
 * Runs an actor's jobs on a thread of its own and settles what becomes of a job after its run.
 * Submitted jobs go through the actor's queue to the worker, which registers the job in running_
 * under its process and lets a JobRunner run it; an unfinished job goes back to the queue. The
 * main loop reaches a running job only through running_, under runningMutex_. Contexts nest from
 * service to worker to run to soft, so ending an outer one ends those inside it. A worker is
 * stopped before its queue is closed.
 */
#include "services/director/actor_handler.h"

#include <fmt/format.h>
#include <pthread.h>

#include "services/director/job_runner.h"
#include "storage/actor_storage.h"
#include "storage/job_storage.h"

namespace vesk::services::director {

namespace {

// An ID that does not parse gives a default UUID instead of raising.
api::UUID ActorUUID(const vesk::Actor& a) {
  auto id = api::UUIDFromBytes(a.id());
  return id.ok() ? *id : api::UUID();
}

}  // namespace

ActorHandler::ActorHandler(utils::Context ctx, vesk::Actor actor, const HandlerSettings& settings)
    : actor_(std::move(actor)),
      actorID_(ActorUUID(actor_)),
      hs_(settings),
      settings_(ReadSettings(actor_, settings.Log)),
      log_(settings.Log.With().Str("actor-id", actorID_.String()).Logger()),
      queue_(std::make_unique<JobQueue>(settings.JobStorage, JobQueueBufferSize, actorID_, log_)),
      ctx_(std::move(ctx)) {}

ActorHandler::~ActorHandler() {
  Stop();
  CloseQueue();
}

void ActorHandler::Start() {
  if (started_) return;
  // A worker that ended on its own (its context ended) is joined first.
  if (worker_.joinable()) worker_.join();
  started_ = true;
  auto [wctx, cancel] = utils::Context::WithCancel(ctx_);
  workerCtx_ = wctx;
  workerCtxCancel_ = cancel;
  workersStarted_++;
  worker_ = std::thread([this, wctx = workerCtx_] { worker(wctx); });
}

// The cancel must precede the join, which would otherwise wait for a worker still taking jobs.
// Without a worker to join this only clears the flag, so the destructor may repeat it.
void ActorHandler::Stop() {
  started_ = false;
  if (workerCtxCancel_) workerCtxCancel_();
  if (worker_.joinable()) worker_.join();
}

void ActorHandler::Submit(storage::Job job) {
  if (job.Node.ActorID != actorID_) {
    throw utils::Exception(
        fmt::format("ActorHandler: Submit was given a job for a foreign actor. Expected {} ({}), got {}",
                    actorID_.String(), actor_.name(), job.Node.ActorID.String()));
  }
  queue_->Submit(std::move(job));
}

// Reaches only jobs registered as running; queued ones stay queued. A process without a running
// job is no error.
void ActorHandler::CancelProcessJobs(const api::UUID& process_id, bool soft) {
  std::lock_guard lk(runningMutex_);
  auto it = running_.find(process_id);
  if (it == running_.end()) return;
  for (auto& j : it->second) {
    if (soft) {
      j.softCancel();
    } else {
      j.cancel();
    }
  }
}

void ActorHandler::CloseQueue() { queue_->Close(); }

size_t ActorHandler::RunningCount() const {
  std::lock_guard lk(runningMutex_);
  size_t n = 0;
  for (const auto& [_, l] : running_) n += l.size();
  return n;
}

void ActorHandler::worker(utils::Context workerCtx) {
  pthread_setname_np(pthread_self(), "director-actor");
  while (!workerCtx.Done()) {
    std::optional<storage::Job> job = queue_->Take(workerCtx);
    if (!job) break;
    bool finished = true;
    try {
      // The job goes in by reference, so after an exception recoverFailedRun sees the status the
      // run had reached.
      finished = handleJob(*job, workerCtx);
    } catch (...) {
      log_.Error()
          .Err(utils::ErrorFromException(std::current_exception()))
          .Str("job-id", job->String())
          .Msg("job run failed");
      recoverFailedRun(*job, workerCtx);
      // recoverFailedRun has already given the job back or dropped it as ended; going on to the
      // PushBack below would queue it twice.
      continue;
    }
    if (finished) continue;
    queue_->PushBack(std::move(*job));
    // Until the main loop stops this worker, an offline actor's jobs would
    // come straight back.
    if (!hs_.ActorMap->IsOnline(actorID_)) workerCtx.WaitFor(hs_.FailedRunDelay);
  }
}

void ActorHandler::recoverFailedRun(storage::Job& job, const utils::Context& workerCtx) {
  auto save = [&] {
    try {
      // Uses the service context, not the worker's, so that Stop does not cancel the save as well.
      hs_.JobStorage->SetState(ctx_, job, job);
      return true;
    } catch (...) {
      log_.Error()
          .Err(utils::ErrorFromException(std::current_exception()))
          .Str("job-id", job.String())
          .Msg("could not save job state");
      return false;
    }
  };
  if (job.Status == vesk::ActorProcessingState_Status_SUCCESS ||
      job.Status == vesk::ActorProcessingState_Status_ERROR) {
    // The job has ended: only its end may be missing from the storage.
    if (!save()) {
      workerCtx.WaitFor(hs_.FailedRunDelay);
      save();
    }
    return;
  }
  // Given back even if this save fails: the queue gets the job from memory.
  job.Status = vesk::ActorProcessingState_Status_PENDING;
  save();
  // A storage that fails now may well fail again at once.
  workerCtx.WaitFor(hs_.FailedRunDelay);
  queue_->PushBack(std::move(job));
}

std::pair<utils::Context, utils::Context> ActorHandler::setJobRunning(const storage::Job& job,
                                                                      const utils::Context& workerCtx,
                                                                      std::list<RunningJob>::iterator* entry,
                                                                      utils::Context::CancelFunc* cancel) {
  std::lock_guard lk(runningMutex_);
  auto [runCtx, runCancel] = utils::Context::WithCancel(workerCtx);
  // Derived from runCtx: a hard cancel ends both contexts, a soft one leaves runCtx going.
  auto [softCtx, softCancel] = utils::Context::WithCancel(runCtx);
  // A std::list keeps the returned iterator valid while other entries come and go.
  auto& list = running_[job.ProcessID];
  *entry = list.insert(list.end(), RunningJob{job, runCancel, softCancel});
  *cancel = runCancel;
  return {runCtx, softCtx};
}

void ActorHandler::unsetJobRunning(const api::UUID& process_id, std::list<RunningJob>::iterator entry) {
  std::lock_guard lk(runningMutex_);
  // Both cancels come before the erase, which destroys the entry holding them.
  entry->softCancel();
  entry->cancel();
  auto it = running_.find(process_id);
  if (it == running_.end()) return;
  it->second.erase(entry);
  if (it->second.empty()) running_.erase(it);
}

bool ActorHandler::handleJob(storage::Job& job, const utils::Context& workerCtx) {
  std::list<RunningJob>::iterator entry;
  utils::Context::CancelFunc cancel;
  auto [runCtx, softCtx] = setJobRunning(job, workerCtx, &entry, &cancel);
  // A copy, so that unregistering finds the same key whatever the run does to the job.
  const api::UUID processID = job.ProcessID;
  // Unregisters on return and on exception alike, thus before recoverFailedRun starts. The runner,
  // declared later, is destroyed first.
  struct Unset {
    ActorHandler& h;
    const api::UUID& pid;
    std::list<RunningJob>::iterator e;
    ~Unset() { h.unsetJobRunning(pid, e); }
  } unset{*this, processID, entry};
  JobRunner runner(*this, job, runCtx, softCtx, cancel, workerCtx,
                   log_.With().Str("job-id", job.String()).Logger());
  return runner.run();
}

// ---- ActorSet

ActorSet::ActorSet(utils::Context ctx, HandlerSettings settings, logger::BaseLogger log)
    : ctx_(std::move(ctx)), settings_(std::move(settings)), log_(std::move(log)) {}

ActorSet::~ActorSet() { Close(); }

ActorHandler* ActorSet::Find(const api::UUID& actor_id) {
  auto it = handlers_.find(actor_id);
  return it == handlers_.end() ? nullptr : it->second.get();
}

ActorHandler* ActorSet::GetOrCreate(const utils::Context& ctx, const api::UUID& actor_id) {
  if (auto* h = Find(actor_id)) return h;
  // An unknown actor leaves nothing in the map, so the next call asks the storage again.
  auto actor = settings_.ActorStorage->Get(ctx, actor_id);
  if (!actor) {
    log_.Error().Str("actor-id", actor_id.String()).Msg("unknown actor");
    return nullptr;
  }
  // Gets the set's own context, since the handler outlives this call and its ctx.
  auto h = std::make_unique<ActorHandler>(ctx_, std::move(*actor), settings_);
  auto* raw = h.get();
  handlers_.emplace(actor_id, std::move(h));
  return raw;
}

bool ActorSet::SetOnline(const utils::Context& ctx, const api::UUID& actor_id) {
  auto* h = GetOrCreate(ctx, actor_id);
  if (!h) return false;
  h->Start();
  return true;
}

void ActorSet::Close() {
  for (auto& [_, h] : handlers_) {
    if (h->Started()) h->Stop();
  }
  // Includes handlers never started, which may hold queued jobs. Each handler's destructor closes
  // its queue again, so closing must bear repetition.
  for (auto& [_, h] : handlers_) h->CloseQueue();
}

}  // namespace vesk::services::director
