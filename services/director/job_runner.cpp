#include "services/director/job_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/enum_text.h"
#include "client/api/vesk.services.h"
#include "client/tools/inbox_conn.h"
#include "process/process.h"
#include "services/director/actor_handler.h"
#include "services/director/director_server.h"
#include "services/director/envelope_watcher.h"
#include "services/director/job_metrics.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/errors.h"
#include "storage/job_storage.h"
#include "storage/process_storage.h"

namespace vesk::services::director {

using std::chrono::nanoseconds;
using utils::Error;

namespace {

constexpr auto kNoRespondersPause = std::chrono::seconds(1);
constexpr unsigned kTimeoutsBeforeOffline = 5;

void SetNow(google::protobuf::Timestamp* ts) {
  const utils::Time now = utils::Time::Now();
  ts->set_seconds(now.Unix());
  ts->set_nanos(now.Nanosecond());
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string JobStateText(const storage::JobState& st) {
  std::string ids;
  for (const auto& id : st.EnvelopeIDs) {
    if (!ids.empty()) ids += ",";
    ids += id.String();
  }
  return fmt::format("{{CreatedAt:{} Detached:{} Status:{} EnvelopeIDs:[{}] FirstAttempt:{} AttemptCount:{}}}",
                     st.CreatedAt.FormatRFC3339Nano(), st.Detached, api::String(st.Status), ids,
                     st.FirstAttempt.FormatRFC3339Nano(), st.AttemptCount);
}

bool IsCancellation(const Error& err) {
  return err.Is(busrpc::ErrCallCanceled) || err.Is(utils::ErrCanceled);
}

// Bookkeeping calls whose failure, raised or returned, must not change
// the course of the run.
template <class F>
Error Guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return utils::ErrorFromException(std::current_exception());
  }
}

}  // namespace

nanoseconds TooBusyDelay(unsigned attempt_count, nanoseconds delay_max, int64_t increase_factor) {
  nanoseconds delay = std::chrono::seconds(1);
  for (unsigned i = 1; i < attempt_count; ++i) {
    // 128 bits: a large factor must reach the cap, not wrap around.
    __int128 grown = static_cast<__int128>(delay.count()) +
                     static_cast<__int128>(delay.count()) * increase_factor / 100;
    if (grown >= delay_max.count()) return delay_max;
    delay = nanoseconds(static_cast<int64_t>(grown));
  }
  return delay;
}

std::string ActorAgentInboxPrefix(const vesk::Actor& actor) {
  auto account = api::UUIDFromBytes(actor.accountid());
  return "_INBOX." + (account.ok() ? account->String() : api::UUID().String()) + ".out.";
}

JobRunner::JobRunner(ActorHandler& handler, storage::Job& job, utils::Context ctx, utils::Context softCtx,
                     utils::Context::CancelFunc cancel, utils::Context workerCtx, logger::BaseLogger log)
    : h_(handler),
      job_(job),
      ctx_(std::move(ctx)),
      softCtx_(std::move(softCtx)),
      cancel_(std::move(cancel)),
      workerCtx_(std::move(workerCtx)),
      log_(std::move(log)),
      actorIDText_(handler.ActorID().String()) {}

void JobRunner::saveState() {
  // What recovery and the end checks read is stored already: a save of
  // the same state again would change nothing.
  const storage::JobState& now = job_;
  if (saved_ && *saved_ == now) return;
  h_.handlerSettings().JobStorage->SetState(h_.ServiceContext(), job_, job_);
  saved_ = now;
}

bool JobRunner::actorEnded() const {
  return job_.Status == vesk::ActorProcessingState_Status_SUCCESS ||
         job_.Status == vesk::ActorProcessingState_Status_ERROR;
}

bool JobRunner::endRecorded() {
  if (actorEnded()) return true;
  // The actor may have ended the job through the Director (a resent end)
  // while this call broke; read on the service's context, the run's may
  // be cancelled.
  std::optional<storage::JobState> stored;
  try {
    stored = h_.handlerSettings().JobStorage->FindState(h_.ServiceContext(), job_);
  } catch (...) {
    // Unknown: the run goes on as the failure asks, the end in a reply
    // being known all the same.
    log_.Warn().Err(utils::ErrorFromException(std::current_exception())).Msg("could not read whether the job ended");
    return false;
  }
  if (!stored || (stored->Status != vesk::ActorProcessingState_Status_SUCCESS &&
                  stored->Status != vesk::ActorProcessingState_Status_ERROR)) {
    return false;
  }
  static_cast<storage::JobState&>(job_) = *stored;
  saved_ = *stored;
  return true;
}

bool JobRunner::inputGivenUp() {
  try {
    return InputGivenUp(h_.ServiceContext(), h_.handlerSettings().ProcessManager->processStorage(), job_.ProcessID,
                        job_.EnvelopeIDs);
  } catch (...) {
    log_.Warn().Err(utils::ErrorFromException(std::current_exception())).Msg("could not read the job's inputs");
    return false;
  }
}

bool JobRunner::run() {
  log_.Debug().Msg("handling job");
  if (!actorIsOnline()) return false;
  // The job and its process's status in one read, which also saves the
  // job offered where the storage can tell it would be (one round trip for
  // both on every job).
  const auto& hs = h_.handlerSettings();
  const storage::RunOffer offer{utils::Time::Now(), job_.AttemptCount};
  const auto stored = hs.JobStorage->GetRunState(ctx_, hs.ProcessManager->processStorage(), job_, &offer);
  if (!jobIsOpen(stored)) return true;
  if (!processIsRunning(stored->ProcessStatus)) return true;
  // Not offered after all: the job is saved back as it was read, unless
  // saved since (a failed process ends it).
  auto withdraw = [&] {
    if (!stored->Offered || saved_ != stored->Job) return;
    saved_ = *stored->Offered;
    saveState();
  };
  bool ignored = false;
  if (!getPipeline(&ignored)) {
    withdraw();
    return true;
  }
  bool answer = true;
  auto request = makeRequest(&answer, stored->Inputs ? &*stored->Inputs : nullptr);
  if (!request) {
    withdraw();
    return answer;
  }

  // Offered from now on: the first attempt is dated in the same save, so
  // that an end from the actor finds the job offered. Saved so already by
  // the read, this save writes only inputs read again since.
  job_.Status = vesk::ActorProcessingState_Status_RUNNING;
  if (stored->Offered) {
    job_.FirstAttempt = stored->Offered->FirstAttempt;
    saved_ = *stored->Offered;
  } else if (job_.FirstAttempt.IsZero()) {
    job_.FirstAttempt = utils::Time::Now();
  }
  saveState();

  // Whatever way the attempts end, a raised failure included, the stored
  // status must not stay RUNNING for a job nobody runs.
  struct Finally {
    JobRunner& r;
    bool ok = false;
    bool done = false;
    // A failing save after a normal end reaches the worker like any other
    // database failure of the run.
    ~Finally() noexcept(false) {
      if (!done) {
        // A failure escaped: back to PENDING, unless the actor ended it.
        if (r.actorEnded()) return;
        r.job_.Status = vesk::ActorProcessingState_Status_PENDING;
        try {
          r.saveState();
        } catch (...) {
          r.log_.Error().Err(utils::ErrorFromException(std::current_exception())).Msg("could not save job state");
        }
        return;
      }
      if (ok) {
        if (r.job_.Status == vesk::ActorProcessingState_Status_RUNNING && !r.job_.Detached) {
          r.job_.Status = vesk::ActorProcessingState_Status_ERROR;
          r.saveState();
        }
      } else {
        r.job_.Status = vesk::ActorProcessingState_Status_PENDING;
        r.saveState();
      }
    }
  };
  Finally fin{*this};
  fin.ok = callProcessAttempts(*request);
  fin.done = true;
  return fin.ok;
}

bool JobRunner::jobIsOpen(const std::optional<storage::JobRunState>& found) {
  if (!found) {
    log_.Debug().Msg("job is no longer stored. job ignored");
    return false;
  }
  const storage::JobState& stored = found->Job;
  // The same job can reach the queue twice (loaded with the actor's
  // pending jobs while its hand-over was on the way); the storage tells.
  if (stored.Status == vesk::ActorProcessingState_Status_SUCCESS ||
      stored.Status == vesk::ActorProcessingState_Status_ERROR) {
    log_.Debug().Str("status", api::String(stored.Status)).Msg("job has ended already. job ignored");
    return false;
  }
  // A detached job is the actor's: calling it again would run it twice.
  if (stored.Status == vesk::ActorProcessingState_Status_RUNNING && stored.Detached) {
    log_.Debug().Msg("job is detached, its actor runs it. job ignored");
    return false;
  }
  // A count this worker raised and could not store stays: the next call
  // must run under a higher count than the last one.
  const unsigned calls = job_.AttemptCount;
  static_cast<storage::JobState&>(job_) = stored;
  job_.AttemptCount = std::max(calls, stored.AttemptCount);
  saved_ = stored;
  return true;
}

bool JobRunner::actorIsOnline() { return h_.handlerSettings().ActorMap->IsOnline(h_.ActorID()); }

bool JobRunner::processIsRunning(vesk::Process_Status status) {
  if (status > vesk::Process_Status_RUNNING) {
    log_.Debug().Str("process-id", job_.ProcessID.String()).Msg("process is not running. job ignored");
    return false;
  }
  return true;
}

process::PipelinePtr JobRunner::getPipeline(bool* ignored) {
  if (pipeline_) return pipeline_;
  auto& pm = *h_.handlerSettings().ProcessManager;
  auto proc = pm.processStorage().GetProcess(ctx_, job_.ProcessID);
  if (!proc) {
    log_.Error().Str("process-id", job_.ProcessID.String()).Msg("unknown process id. job ignored");
    *ignored = true;
    return nullptr;
  }
  pipeline_ = pm.pipelineSource().GetPipeline(ctx_, proc->PipelineID);
  if (!pipeline_) {
    log_.Error().Str("pipeline-id", proc->PipelineID.String()).Msg("unknown pipeline id. canceling job");
    processError(fmt::format("unknown pipeline: {}", proc->PipelineID.String()));
    *ignored = true;
  }
  return pipeline_;
}

std::optional<vesk::ActorProcessRequest> JobRunner::makeRequest(bool* answer,
                                                                 const std::vector<storage::ProcessNodeInput>* known) {
  const auto& hs = h_.handlerSettings();
  for (int attempt = 1;; ++attempt) {
    std::vector<api::UUID> ids;
    // A second attempt reads the inputs again: the first may have failed
    // reading them.
    auto inputs = LoadInputs(ctx_, hs.ProcessManager->processStorage(), *hs.EnvelopeStorage, job_, log_, &ids,
                             attempt == 1 ? known : nullptr);
    if (inputs.ok()) {
      job_.EnvelopeIDs = std::move(ids);
      vesk::ActorProcessRequest req;
      req.mutable_context()->set_processid(job_.ProcessID.ToBytes());
      req.mutable_context()->set_nodeid(job_.Node.NodeID);
      for (auto& in : *inputs) *req.add_inputs() = std::move(in);
      return req;
    }
    Error err = inputs.error();
    if (IsCancellation(err) || ctx_.Done()) {
      *answer = false;
      return std::nullopt;
    }
    // A missing input stays missing; any other failure may be the database
    // away for a moment, which must not fail the process.
    if (!err.Is(storage::ErrNoSuchID) && attempt < kEndAttempts) {
      log_.Warn().Err(err).Int("attempt", attempt).Msg("could not load the job's inputs, trying again");
      if (ctx_.WaitFor(hs.FailedRunDelay)) {
        *answer = false;
        return std::nullopt;
      }
      continue;
    }
    processError(err.message());
    *answer = true;
    return std::nullopt;
  }
}

api::ActorAgentClient JobRunner::getAgent() const {
  tools::InstallReplyInboxFactory();
  api::ActorAgentClient c;
  c.nc = std::make_shared<tools::CustomInboxPrefixConn>(h_.handlerSettings().Conn, ActorAgentInboxPrefix(h_.actor()));
  c.PkgSubject = "vesk.default";
  c.Subject = "actoragent";
  c.SvcParamactorID = actorIDText_;
  c.Encoding = "protobuf";
  c.Timeout = std::chrono::duration_cast<busrpc::Duration>(h_.handlerSettings().CallTimeout);
  return c;
}

bool JobRunner::callProcessAttempts(const vesk::ActorProcessRequest& request) {
  timeoutCount_ = 0;
  // The stored count only grows: the broker tells the outputs of a job
  // called again from a second output of one call by it.
  runAttempts_ = 0;

  // The handler may outlive this run (the watcher calls a copy it took
  // before the unsubscription), so it holds only what it needs. It only
  // cancels the call: the run records the failure, waiting for the
  // database if need be, which the watcher's thread must not do.
  struct InputFailure {
    std::mutex mu;
    std::string reason;
    bool runEnded = false;
    // The failed input was given up for a later one: the job runs again.
    bool givenUp = false;
  };
  auto failure = std::make_shared<InputFailure>();
  auto cancel = cancel_;
  auto sub = h_.handlerSettings().EnvWatcher->Watch(
      [cancel, failure](const vesk::EnvelopeEvent& ev) {
        if (ev.status() != vesk::EnvelopeEvent_Status_ERROR && ev.status() != vesk::EnvelopeEvent_Status_STALLED)
          return;
        auto envelopeID = api::UUIDFromBytes(ev.envelopeid());
        {
          std::lock_guard lk(failure->mu);
          if (failure->runEnded || failure->givenUp) return;
          if (failure->reason.empty()) {
            failure->reason = "Canceled: " + fmt::format("Envelope {} status is {}",
                                                         envelopeID.ok() ? envelopeID->String() : std::string(),
                                                         api::String(ev.status()));
          }
        }
        cancel();
      },
      job_.EnvelopeIDs);
  struct Unwatch {
    std::shared_ptr<Subscription> s;
    ~Unwatch() { s->Unsubscribe(); }
  } unwatch{sub};
  // However the attempts end, a failure raised included.
  struct RecordFailure {
    JobRunner& r;
    std::shared_ptr<InputFailure> f;
    ~RecordFailure() {
      std::string reason;
      {
        std::lock_guard lk(f->mu);
        f->runEnded = true;
        if (!f->givenUp) reason = f->reason;
      }
      if (!reason.empty()) r.failProcess(reason);
    }
  } recordFailure{*this, failure};

  // An input cut by its producer's job, which ran again and sent it anew:
  // this job runs again on the new one, whatever this call made of the
  // cut one (at least once, as for any job called again).
  auto runAgain = [&] {
    {
      std::lock_guard lk(failure->mu);
      failure->givenUp = true;
    }
    log_.Info().Str("actor", h_.actor().name()).Msg("an input was given up for a later one: the job runs again");
    job_.Status = vesk::ActorProcessingState_Status_PENDING;
    observeJobDurations("pending");
    return false;
  };
  inputGivenUp_ = false;
  for (;;) {
    Error err = callProcess(request);
    if (inputGivenUp_) return runAgain();
    if (!err) {
      handleSuccess();
      return true;
    }
    log_.Info().Err(err).Str("actor", h_.actor().name()).Msg("Process failed");
    // Whatever broke the call, an end already recorded stands: another
    // attempt would run the job twice at an actor that has finished it.
    if (endRecorded()) {
      log_.Info().Err(err).Str("actor", h_.actor().name()).Msg("job ended before its call failed, not called again");
      return true;
    }
    if (ctx_.Done() || IsCancellation(err)) {
      if (stoppedByHandler()) {
        // The actor went offline or the daemon stops: the job runs again
        // once the actor is back.
        log_.Info().Err(err).Str("actor", h_.actor().name()).Msg("job interrupted, it will run again");
        observeJobDurations("pending");
        return false;
      }
      bool inputFailed = false;
      {
        std::lock_guard lk(failure->mu);
        inputFailed = !failure->reason.empty();
      }
      if (inputFailed && inputGivenUp()) return runAgain();
      handleCanceled(err);
      return true;
    }
    if (err.Is(busrpc::ErrTimeout)) {
      if (!handleTimeoutErr()) return false;
      continue;
    }
    if (err.Is(busrpc::ErrNoResponders)) {
      if (!handleTimeoutErr()) return false;
      ctx_.WaitFor(kNoRespondersPause);
      // An end resent meanwhile is as final as one in a reply.
      if (endRecorded()) return true;
      continue;
    }
    if (const auto* rpc = busrpc::AsRPCError(err); rpc && rpc->type() == ::busrpc::Error::SERVERTOOBUSY) {
      switch (handleServerTooBusy(err)) {
        case BusyOutcome::Retry:
          if (endRecorded()) return true;
          continue;
        case BusyOutcome::GiveUp:
          return true;
        case BusyOutcome::PushBack:
          return false;
      }
    }
    // A read of an input given up fails so.
    if (inputGivenUp()) return runAgain();
    handleUnexpectedError(err);
    return true;
  }
}

Error JobRunner::callProcess(const vesk::ActorProcessRequest& request) {
  // The count this call runs under is stored before the call: a count
  // raised by the call before (kept in memory when its save failed) must
  // not be read back lower by the broker. A failing save makes no call.
  saveState();
  log_.Debug().Str("actor", h_.actor().name()).Uint("attempt", job_.AttemptCount).Msg("calling Process");
  ++runAttempts_;
  processStart_ = utils::Time::Now();
  attemptCounted_ = false;
  // The call counts however it ends, a failure raised from a save in its
  // replies included: the worker's copy then carries the raised count to
  // the next run. An end in the reply counted it in the end's own save.
  struct Counted {
    JobRunner& r;
    ~Counted() {
      if (!r.attemptCounted_) r.job_.AttemptCount++;
      r.attemptCounted_ = false;
    }
  };
  Error err;
  {
    Counted counted{*this};
    err = getAgent().Process(ctx_, request, [this](const utils::Context&, const vesk::ActorProcessingState& r) {
      handleProcessResponse(r);
    });
  }
  processEnd_ = utils::Time::Now();
  saveState();
  return err;
}

void JobRunner::handleProcessResponse(const vesk::ActorProcessingState& reply) {
  job_.Status = reply.status();
  log_.Debug().Str("jobstate", JobStateText(job_)).Msg("saving job new state");
  if (reply.actorleaving()) h_.handlerSettings().ActorMap->MarkDown(h_.ActorID());
  if (reply.status() == vesk::ActorProcessingState_Status_RUNNING) {
    saveState();
    return;
  }
  // A failure on an input given up for a later one is not the job's end:
  // the job runs again on the new input.
  if (reply.status() == vesk::ActorProcessingState_Status_ERROR && inputGivenUp()) {
    job_.Status = vesk::ActorProcessingState_Status_RUNNING;
    inputGivenUp_ = true;
    return;
  }
  // The reply answers this job's call: it ends this job's node first, so
  // that a job saved ended always has its node ended; a failing save is
  // done again by the worker.
  vesk::ActorProcessingState end = reply;
  end.mutable_context()->set_processid(job_.ProcessID.ToBytes());
  end.mutable_context()->set_nodeid(job_.Node.NodeID);
  // This attempt ends with this reply: its count goes with the end, in one
  // write with the node end when the end has no messages.
  if (!attemptCounted_) {
    job_.AttemptCount++;
    attemptCounted_ = true;
  }
  endNode(end, true);
  saveState();
}

void JobRunner::recordUntilStored(const std::function<Error()>& record, const logger::BaseLogger& log,
                                  const std::string& failure) {
  const auto& hs = h_.handlerSettings();
  for (int attempt = 1;; ++attempt) {
    try {
      // A refusal (the process is gone, ...) stays a refusal.
      if (Error err = record()) log.Error().Err(err).Msg(failure);
      return;
    } catch (...) {
      const bool last = attempt >= kEndAttempts;
      log.Error()
          .Err(utils::ErrorFromException(std::current_exception()))
          .Msg(last ? failure : failure + ", trying again");
      if (last || h_.ServiceContext().WaitFor(hs.FailedRunDelay)) return;
    }
  }
}

void JobRunner::endNode(const vesk::ActorProcessingState& end, bool withJob) {
  // Nothing else ends the node: a database away for a moment is waited
  // for, or the process would never end.
  const storage::JobState state = job_;
  bool saved = false;
  recordUntilStored(
      [&] {
        return h_.handlerSettings().Director->RunEnd(h_.ServiceContext(), actorIDText_, end,
                                                     withJob ? &state : nullptr, &saved);
      },
      log_.With().Str("method", "JobRunner.processError").Logger(), "error calling ProcessingEnd");
  if (saved) saved_ = state;
}

void JobRunner::failProcess(const std::string& reason) {
  // As with a node end: nothing else fails the process, which would stay
  // RUNNING for ever.
  auto& processes = h_.handlerSettings().ProcessManager->processStorage();
  recordUntilStored(
      [&] { return processes.SetStatus(h_.ServiceContext(), job_.ProcessID, vesk::Process_Status_ERROR, reason); },
      log_.With().Str("process-id", job_.ProcessID.String()).Logger(), "error canceling process");
}

void JobRunner::handleSuccess() {
  std::string label = Lower(api::String(job_.Status));
  if (job_.Status == vesk::ActorProcessingState_Status_RUNNING) {
    job_.Detached = true;
    saveState();
    label = "detached";
  }
  observeJobDurations(label);
  recordSeen();
}

void JobRunner::recordSeen() {
  auto& seen = h_.seen();
  const utils::Time now = utils::Time::Now();
  if (!seen.written.IsZero() && now.Sub(seen.written) < h_.handlerSettings().SeenInterval) {
    seen.skipped = now;
    return;
  }
  Error err = Guarded([&] { return h_.handlerSettings().ActorStorage->JustSeen(h_.ServiceContext(), h_.ActorID()); });
  if (err) {
    log_.Error().Err(err).Str("actor", actorIDText_).Msg("error calling JustSeen");
    return;
  }
  seen.written = now;
  seen.skipped = utils::Time();
}

bool JobRunner::handleTimeoutErr() {
  ++timeoutCount_;
  const std::string& name = h_.actor().name();
  log_.Error().Str("actor", name).Uint("count", timeoutCount_).Msg("agent unresponsive");
  processWarning(fmt::format("agent is unresponsive, {} time", timeoutCount_));
  auto& actors = *h_.handlerSettings().ActorStorage;
  if (timeoutCount_ == 1) {
    log_.Info().Str("actor", name).Msg("marking actor unresponsive");
    // An answer left unstored after the decision time counts, as it would
    // have had it been stored.
    auto& seen = h_.seen();
    if (!seen.skipped.IsZero() && seen.skipped.After(job_.FirstAttempt)) {
      seen.written = utils::Time();
      recordSeen();
    }
    Error err = Guarded([&] { return actors.MarkUnresponsive(ctx_, h_.ActorID(), job_.FirstAttempt); });
    // The next answer clears the mark at once.
    seen.written = utils::Time();
    if (err) log_.Error().Err(err).Str("actor", name).Msg("failed to mark unresponsive");
    return true;
  }
  if (timeoutCount_ >= kTimeoutsBeforeOffline) {
    log_.Error().Str("actor", name).Msg("marking actor offline after 5 timeouts on process attempts");
    Error err = Guarded([&] { return actors.SetOnline(ctx_, h_.ActorID(), false); });
    if (err) log_.Error().Err(err).Str("actor", name).Msg("error marking offline");
    // The stored flag reaches the actor map later, through the core events;
    // until then the pushed-back job must not be offered to the actor again.
    h_.handlerSettings().ActorMap->MarkDown(h_.ActorID());
    return false;
  }
  return true;
}

JobRunner::BusyOutcome JobRunner::handleServerTooBusy(const Error& err) {
  job_.Status = vesk::ActorProcessingState_Status_PENDING;
  saveState();
  timeoutCount_ = 0;
  const auto& st = h_.settings();
  nanoseconds delay = TooBusyDelay(runAttempts_, st.DelayMax, st.DelayIncreaseFactor);
  const auto* rpc = busrpc::AsRPCError(err);
  const std::string reason = rpc ? rpc->message() : err.message();
  processWarning(fmt::format("Actor too busy. Waiting {} before next attempt. Reason given: {}",
                             utils::FormatDuration(delay), reason));
  log_.Info()
      .Str("actor", h_.actor().name())
      .Str("duration", utils::FormatDuration(delay))
      .Str("reason", reason)
      .Msg("Agent cannot handle Process() now, wait some time before retrying.");
  if (softCtx_.WaitFor(std::max(delay, nanoseconds(0)))) {
    // Stopped by the handler: run again when the actor is back. Paused or
    // cancelled: the job stays PENDING for a resume to submit again.
    if (stoppedByHandler()) return BusyOutcome::PushBack;
    log_.Info().Str("actor", h_.actor().name()).Msg("job given up: its process was paused or cancelled");
    return BusyOutcome::GiveUp;
  }
  job_.Status = vesk::ActorProcessingState_Status_RUNNING;
  saveState();
  return BusyOutcome::Retry;
}

void JobRunner::handleCanceled(const Error& err) {
  processWarning(fmt::format("job canceled: {}", err.message()));
  log_.Debug()
      .Err(err)
      .Str("actor", h_.actor().name())
      .Uint("attempt", job_.AttemptCount)
      .Msg("Error calling agent Process");
  observeJobDurations("call canceled");
}

void JobRunner::handleUnexpectedError(const Error& err) {
  processError(fmt::format("unexpected low-level error: {}", err.message()));
  log_.Error()
      .Err(err)
      .Str("actor", h_.actor().name())
      .Uint("attempt", job_.AttemptCount)
      .Msg("unexpected low-level error calling agent Process");
  observeJobDurations("unexpected error");
}

void JobRunner::processError(const std::string& message) {
  vesk::ActorProcessingState st;
  st.mutable_context()->set_processid(job_.ProcessID.ToBytes());
  st.mutable_context()->set_nodeid(job_.Node.NodeID);
  st.set_status(vesk::ActorProcessingState_Status_ERROR);
  auto* m = st.add_messages();
  SetNow(m->mutable_time());
  m->set_level(vesk::ERROR);
  m->set_text(message);
  // Through the node end's retries: an end lost to a database failure
  // would leave the process running for ever.
  endNode(st);
  job_.Status = vesk::ActorProcessingState_Status_ERROR;
  saveState();
}

void JobRunner::processWarning(const std::string& message) {
  vesk::ActorLogRequest req;
  if (!job_.EnvelopeIDs.empty() && !job_.EnvelopeIDs.front().IsZero()) {
    req.set_envelopeid(job_.EnvelopeIDs.front().ToBytes());
  }
  req.mutable_context()->set_processid(job_.ProcessID.ToBytes());
  req.mutable_context()->set_nodeid(job_.Node.NodeID);
  auto* m = req.add_messages();
  SetNow(m->mutable_time());
  m->set_level(vesk::WARNING);
  m->set_text(message);
  Error err = Guarded([&] { return h_.handlerSettings().Director->Log(h_.ServiceContext(), actorIDText_, req); });
  if (err) {
    log_.Error()
        .Err(err)
        .Str("actor", h_.actor().name())
        .Str("process_id", job_.ProcessID.String())
        .Str("text", message)
        .Msg("Failed to log a warning message in the process");
  }
}

void JobRunner::observeJobDurations(const std::string& status) {
  JobLabels labels;
  labels.Actor = h_.actor().name();
  if (pipeline_) {
    labels.Pipeline = pipeline_->Name();
    labels.PipelineVersion = pipeline_->Version();
  }
  labels.Node = job_.Node.NodeID;
  labels.Status = status;
  JobTimes times{job_.CreatedAt, job_.FirstAttempt, processStart_, processEnd_};
  ObserveJobDurations(labels, times);
}

}  // namespace vesk::services::director
