/*
 * Turns process and actor events into work that one loop thread deals out to per-actor handlers.
 * The ready-node callback and a periodic sweep store a PENDING job first and then put it into the
 * inbox; resumes, cancellations and actor changes take the same inbox, the last through a
 * forwarding thread. The loop takes one event at a time, and only it touches the handler set and
 * the retry list, so neither has a lock here. Closing the inbox ends blocked hand-overs and the
 * loop, which is why start makes it before subscribing and shutdown closes it before the base
 * class stops.
 */
#include "services/director/service.h"

#include <pthread.h>

#include "client/api/services/client.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "process/process.h"
#include "services/director/director_server.h"
#include "services/director/envelope_watcher.h"
#include "services/rpc_handler.h"
#include "storage/errors.h"
#include "storage/job_storage.h"
#include "storage/process_storage.h"

namespace vesk::services::director {

using utils::Error;

namespace {

// Only an exact zero counts as unset. The base class gets this adjusted copy, so the constructor
// has to apply the same default to opts_ again: a timeout of 0 becomes 60 s in both places.
services::Options WithDefaultTimeout(services::Options o) {
  if (o.ShutdownTimeout.count() == 0) o.ShutdownTimeout = kDefaultDirectorShutdownTimeout;
  return o;
}

// Lets the handlers ask for and change an actor's online state without knowing the map. It does
// not own the map, which must outlive it; the service declares actorMap_ before presence_, so the
// presence is destroyed first.
class MapPresence : public ActorPresence {
 public:
  explicit MapPresence(tools::ActorMap* m) : m_(m) {}
  bool IsOnline(const api::UUID& actor) override { return m_->IsOnline(actor).first; }
  void MarkDown(const api::UUID& actor) override { m_->SetOnline(actor, false); }

 private:
  tools::ActorMap* m_;
};

}  // namespace

Service::Service(const utils::Context& ctx, Options o)
    : BaseService(services::NewBaseService(ctx, "director", WithDefaultTimeout(o))),
      opts_(std::move(o)),
      processManager_(opts_.ProcessManager),
      envWatcher_(std::make_shared<EnvelopeWatcher>()) {
  if (opts_.ShutdownTimeout.count() == 0) opts_.ShutdownTimeout = kDefaultDirectorShutdownTimeout;
}

// Covers a service destroyed without Shutdown. The inbox closes first so that the forwarder cannot
// stay blocked in Put, then the map, whose end makes Take return empty; destroying a thread that
// is still joinable would terminate the program.
Service::~Service() {
  if (inbox_) inbox_->Close();
  if (actorMap_) actorMap_->Close();
  if (forwarder_.joinable()) forwarder_.join();
}

std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o) {
  return std::make_shared<Service>(ctx, std::move(o));
}

bool Service::MainLoopRunning() const { return mainLoopRunning_.load(); }

utils::Error Service::Startup() {
  if (Error err = startup()) {
    // Nobody shuts down a service whose start failed: undo what was made.
    BlindShutdown();
    return err;
  }
  return Error();
}

utils::Error Service::startup() {
  if (Error err = BaseService::Startup()) return err;
  // Before any job runs here: what a daemon that died was running goes
  // back to PENDING, and the queues load it with the other pending jobs.
  try {
    auto taken = opts_.JobStorage->TakeOverAbandonedJobs(Ctx);
    if (!taken.empty()) {
      Log.Info().Int("jobs", static_cast<int64_t>(taken.size())).Msg("running jobs left by a stopped daemon set PENDING");
    }
  } catch (...) {
    return utils::Error::Wrap("could not take over the jobs left running",
                              utils::ErrorFromException(std::current_exception()));
  }
  inbox_ = std::make_shared<servicekit::RecordChan<Event>>();
  // The callback holds its own reference to the inbox instead of the service, so it needs nothing
  // of the service when the context ends.
  ctxWatch_ = Ctx.OnDone([inbox = inbox_] { inbox->Close(); });

  ServerDeps deps;
  deps.Log = Log;
  deps.EnvelopeStorage = opts_.EnvelopeStorage;
  deps.LogStorage = opts_.LogStorage;
  deps.JobStorage = opts_.JobStorage;
  deps.ProcessManager = opts_.ProcessManager;
  directorServer_ = std::make_shared<DirectorServer>(std::move(deps));
  directorHandler_ = std::make_shared<api::DirectorHandler>(Ctx, Conn, directorServer_);
  directorHandler_->SetEncodings({"protobuf"});
  if (Error err = SubscribeAll({HandlerQueueSubscribe(AsRPCHandler(directorHandler_), "director_queue")})) return err;

  api_ = std::make_unique<api::Client>(Conn);
  // The callbacks below wait for the main loop on purpose: the library
  // must keep, not drop, what arrives behind them.
  auto keep = [this](utils::Result<std::unique_ptr<busrpc::Subscription>> sub) -> Error {
    if (!sub.ok()) return sub.error();
    // The limits are set before the subscription is moved away, and it is registered even if
    // setting them failed, so that the cleanup of a failed start still finds it.
    Error err = (*sub)->SetPendingLimits(-1, -1);
    AddSubscription(std::move(sub).value());
    return err;
  };
  if (Error err = keep(api_->CoreEvents->ProcessNodeReadySubscribe([this](vesk::ProcessNodeReadyEvent ev) {
        try {
          handleProcessNodeReady(ev);
        } catch (...) {
          Log.Error().Err(utils::ErrorFromException(std::current_exception())).Msg("ProcessNodeReady event dropped");
        }
      }))) {
    return err;
  }
  if (Error err = keep(api_->CoreEvents->ProcessSubscribe([this](vesk::CoreEvent ev) { handleProcess(ev); }))) {
    return err;
  }

  auto m = tools::NewActorMap(Ctx, *api_, Log);
  if (!m.ok()) return m.error();
  actorMap_ = std::move(m).value();
  presence_ = std::make_shared<MapPresence>(actorMap_.get());

  if (Error err = keep(api_->CoreEvents->EnvelopeSubscribe([this](vesk::EnvelopeEvent ev) {
        try {
          envWatcher_->PushEvent(ev);
        } catch (...) {
          Log.Error().Err(utils::ErrorFromException(std::current_exception())).Msg("Envelope event dropped");
        }
      }))) {
    return err;
  }

  // Captures the two channels rather than the service. It must run before anything waits on the
  // map's changes, and it ends only when the map is closed, not when the inbox is.
  forwarder_ = std::thread([events = actorMap_->Events, inbox = inbox_] {
    pthread_setname_np(pthread_self(), "director-fwd");
    // Drains the map's changes until it closes, also once the loop ended,
    // so that the map is never left waiting.
    while (auto change = events->Take()) inbox->Put(Event{std::move(*change)});
  });
  // Started after the map, the presence and the bus server are set, because the loop reads these
  // members without a lock. Callbacks that arrive earlier wait in their hand-over until it runs.
  Go("director-main", [this] { mainloop(); });
  // Subscribed and the abandoned jobs taken over: what no event will bring
  // any more is made now.
  auto [sweepCtx, stop] = utils::Context::WithCancel(Ctx);
  // Kept before the sweep starts, so that Shutdown can cut short its wait between two rounds, 30 s
  // by default.
  stopSweep_ = stop;
  Go("director-sweep", [this, sweepCtx = sweepCtx] { sweepLoop(sweepCtx); });
  return Error();
}

// Also works on a service whose start stopped halfway, hence the null checks. The sweep and the
// blocked hand-overs are released before the base class shuts down; the map closes only
// afterwards, as the forwarder goes on draining it until then. The base class's error is returned
// once the rest is done.
utils::Error Service::Shutdown() {
  if (stopSweep_) stopSweep_();
  if (inbox_) inbox_->Close();
  Error err = BaseService::Shutdown();
  if (inbox_) Ctx.RemoveOnDone(ctxWatch_);
  if (actorMap_) actorMap_->Close();
  if (forwarder_.joinable()) forwarder_.join();
  return err;
}

bool Service::handOver(Event ev) {
  if (!inbox_) return false;
  return inbox_->Put(std::move(ev));
}

void Service::handleProcessNodeReady(const vesk::ProcessNodeReadyEvent& ev) {
  auto processID = api::UUIDFromBytes(ev.processid());
  auto actorID = api::UUIDFromBytes(ev.actorid());
  if (!processID.ok() || !actorID.ok()) {
    Log.Warn().Str("node-id", ev.nodeid()).Msg("malformed ProcessNodeReady event dropped");
    return;
  }
  // Built once, outside the loop, so that each attempt stores the same job with the same creation
  // time.
  storage::Job job = readyNodeJob(*processID, storage::ProcessNode{*actorID, ev.nodeid()});
  // A database away for a moment must not lose the node: nothing else
  // makes its job. A second event of the node is dropped at once.
  for (int attempt = 1;; ++attempt) {
    try {
      // A Job is both its ID and its state, so the same object is passed for both parameters.
      opts_.JobStorage->NewJob(Ctx, job, job);
      break;
    } catch (...) {
      const Error err = utils::ErrorFromException(std::current_exception());
      // The attempt before was stored after all (its commit was not heard).
      if (err.Is(storage::ErrJobExists) && attempt > 1) break;
      // An existing job on attempt 1 means a doubled event and ends here as an error. On attempt 2
      // or later it has already left the loop above as a success, and the job is handed over.
      const bool last = err.Is(storage::ErrJobExists) || attempt >= kNewJobAttempts;
      auto line = last ? Log.Error() : Log.Warn();
      line.Err(err)
          .Str("process-id", processID->String())
          .Str("actor-id", actorID->String())
          .Str("node-id", ev.nodeid())
          .Msg(last ? "could not store the job of a ready node, event dropped"
                    : "could not store the job of a ready node, trying again");
      // Nothing is waited for after the last attempt: 60 attempts have 59 waits of 1 s between
      // them. A true result of the wait means the context ended, and the event is given up.
      if (last || Ctx.WaitFor(kNewJobRetryDelay)) return;
    }
  }
  handOver(Event{std::move(job)});
}

storage::Job Service::readyNodeJob(const api::UUID& processID, const storage::ProcessNode& node) {
  storage::Job job;
  job.ProcessID = processID;
  job.Node = node;
  job.CreatedAt = utils::Time::Now();
  job.Status = vesk::ActorProcessingState_Status_PENDING;
  return job;
}

// Pages through the storage with a cursor: an empty `after` asks for the first page, and an empty
// Next ends the loop. Whether to go on depends on Next, not on whether the page held nodes. The
// context is checked between pages, so a stop can leave later pages unread.
size_t Service::SweepReadyNodes(const utils::Context& ctx, const utils::Time& before) {
  auto& processes = processManager_->processStorage();
  size_t made = 0;
  std::optional<api::UUID> after;
  do {
    auto page = opts_.JobStorage->ReadyNodesWithoutJob(ctx, processes, before, after, kReadyNodeSweepBatch);
    for (const auto& id : page.Nodes) {
      storage::Job job = readyNodeJob(id.ProcessID, id.Node);
      try {
        opts_.JobStorage->NewJob(ctx, job, job);
      } catch (...) {
        // A job that exists is neither counted nor handed over here, since the event handler that
        // stored it does that itself. Any other failure ends the whole sweep.
        const Error err = utils::ErrorFromException(std::current_exception());
        // Its event came meanwhile.
        if (err.Is(storage::ErrJobExists)) continue;
        throw;
      }
      ++made;
      Log.Warn()
          .Str("process-id", id.ProcessID.String())
          .Str("actor-id", id.Node.ActorID.String())
          .Str("node-id", id.Node.NodeID)
          .Msg("job of a ready node made, its ready event was lost");
      // Like the event's: the handler runs it, or the actor's queue loads
      // it once the handler is made.
      if (!handOver(Event{std::move(job)})) return made;
    }
    after = page.Next;
  } while (after && !ctx.Done());
  return made;
}

void Service::sweepLoop(const utils::Context& ctx) {
  // Zero and negative values both fall back to the defaults.
  const auto interval =
      opts_.ReadyNodeSweepInterval.count() > 0 ? opts_.ReadyNodeSweepInterval : std::chrono::nanoseconds(kReadyNodeSweepInterval);
  const auto grace =
      opts_.ReadyNodeSweepGrace.count() > 0 ? opts_.ReadyNodeSweepGrace : std::chrono::nanoseconds(kReadyNodeSweepGrace);
  // At start every state stored so far counts: no event of those comes
  // any more, or it comes to this subscription and one of the two makes
  // the job.
  utils::Time before = utils::Time::Now();
  for (;;) {
    try {
      const size_t made = SweepReadyNodes(ctx, before);
      if (made > 0) Log.Warn().Int("jobs", static_cast<int64_t>(made)).Msg("jobs of ready nodes made by the sweep");
    } catch (...) {
      // A failure after the stop is taken as part of the stop and not logged.
      if (ctx.Done()) return;
      Log.Error()
          .Err(utils::ErrorFromException(std::current_exception()))
          .Msg("could not make the jobs of ready nodes, trying again later");
    }
    if (ctx.WaitFor(interval)) return;
    // Computed after the wait, so the limit moves on with each round. With the defaults, a round
    // at second 300 looks at states last changed before second 210. If the first round failed, the
    // states it missed are reached once they are older than the grace.
    before = utils::Time::Now().Add(-grace);
  }
}

void Service::handleProcess(const vesk::CoreEvent& ev) {
  // Must be matched by exactly one SafeTaskDone on each path; the return in the catch block keeps
  // the second call from running too.
  TaskAdd();
  try {
    if (ev.name() == "status") {
      const api::UUID processID = api::MustUUIDFromBytes(ev.process().id());
      const auto status = ev.process().status();
      // Only the change from PAUSED to RUNNING is a resume. A process that becomes RUNNING from
      // another status is ignored, as its jobs come from its ready nodes.
      if (ev.processoldstatus() == vesk::Process_Status_PAUSED && status == vesk::Process_Status_RUNNING) {
        for (auto& job : opts_.JobStorage->ListJobByProcess(Ctx, processID)) {
          // A pause does not stop a detached job at its actor: it still
          // runs there, and is not offered again.
          if (job.Status == vesk::ActorProcessingState_Status_RUNNING && job.Detached) continue;
          Log.Info().Str("node", job.Node.ActorID.String() + "/" + job.Node.NodeID).Msg("rescheduling processings");
          // A refused hand-over means the inbox is closed, so the remaining jobs would be refused
          // as well.
          if (!handOver(Event{std::move(job)})) break;
        }
      } else if (status == vesk::Process_Status_PAUSED) {
        handOver(Event{CancelProcessJobsArgs{processID, true}});
      } else if (status == vesk::Process_Status_ERROR) {
        handOver(Event{CancelProcessJobsArgs{processID, false}});
      }
    }
  } catch (...) {
    SafeTaskDone(std::current_exception());
    return;
  }
  SafeTaskDone();
}

// Keeps the retry list in step with the outcome: an actor leaves it only when its handler was set
// online, and stays or enters on a false result or an exception. The exception goes on to the
// caller, which logs it. Only the map's keys matter.
void Service::setOnline(ActorSet& set, const api::UUID& id, std::map<api::UUID, bool>& retry) {
  try {
    if (set.SetOnline(Ctx, id)) {
      retry.erase(id);
    } else {
      retry[id] = true;
    }
  } catch (...) {
    retry[id] = true;
    throw;
  }
}

void Service::dispatch(ActorSet& set, Event& ev, std::map<api::UUID, bool>& retry) {
  if (auto* job = std::get_if<storage::Job>(&ev)) {
    if (auto* h = set.Find(job->Node.ActorID)) {
      h->Submit(std::move(*job));
    }
    // Otherwise it stays PENDING in the storage, where the actor's queue
    // finds it once the actor's handler is made.
  } else if (auto* c = std::get_if<CancelProcessJobsArgs>(&ev)) {
    // Each handler is asked, because a process can have nodes at several actors and the event
    // names only the process.
    for (auto& [_, h] : set.Handlers()) h->CancelProcessJobs(c->ProcessID, c->Soft);
  } else if (auto* a = std::get_if<tools::ActorState>(&ev)) {
    if (a->Online) {
      setOnline(set, a->ID, retry);
    } else {
      // An actor that went offline must not be retried; its next online event starts over.
      retry.erase(a->ID);
      if (auto* h = set.Find(a->ID); h && h->Started()) h->Stop();
    }
  }
}

void Service::mainloop() {
  mainLoopRunning_ = true;
  HandlerSettings hs;
  hs.Log = Log;
  hs.Conn = Conn;
  hs.ActorStorage = opts_.ActorStorage;
  hs.JobStorage = opts_.JobStorage;
  hs.ProcessManager = processManager_;
  hs.EnvelopeStorage = opts_.EnvelopeStorage;
  hs.ActorMap = presence_;
  hs.Director = directorServer_;
  hs.EnvWatcher = envWatcher_;
  // Zero leaves the default that HandlerSettings brings along.
  if (opts_.CallTimeout.count() > 0) hs.CallTimeout = opts_.CallTimeout;
  // Declared before the handler set, so its destructor runs after the set is gone, also when an
  // exception leaves the function. Closing the inbox there releases callbacks that would otherwise
  // wait for a loop that has ended.
  struct Ended {
    Service& s;
    ~Ended() {
      // Nobody takes a hand-over any more.
      s.inbox_->Close();
      s.mainLoopRunning_ = false;
    }
  } ended{*this};
  ActorSet set(Ctx, hs, Log);
  // Actors online but without a handler (their record could not be read).
  std::map<api::UUID, bool> retry;
  auto logFailure = [this](const char* what) {
    Log.Error().Err(utils::ErrorFromException(std::current_exception())).Msg(what);
  };

  for (const auto& id : actorMap_->ListOnline()) {
    try {
      setOnline(set, id, retry);
    } catch (...) {
      logFailure("director: could not start an actor handler, trying again later");
    }
  }
  using Clock = std::chrono::steady_clock;
  auto nextRetry = Clock::now() + kHandlerRetryDelay;
  for (;;) {
    // Taken before the event is dispatched, to tell below whether this event put the first actor
    // on the list.
    const bool noRetry = retry.empty();
    std::optional<Event> ev;
    if (noRetry) {
      ev = inbox_->Take();
      if (!ev) break;
    } else {
      ev = inbox_->TakeUntil(nextRetry);
      // An empty result means either the deadline or a closed inbox, and the clock tells them
      // apart. A close noticed just at the deadline passes as a timeout and is found on the next
      // turn.
      if (!ev && Clock::now() < nextRetry) break;  // closed
    }
    // An event already taken is discarded here; a job in it is still PENDING in the storage.
    if (Ctx.Done()) break;
    if (ev) {
      try {
        dispatch(set, *ev, retry);
      } catch (...) {
        logFailure("director: event dropped after a failure");
      }
      // The old deadline may be long past. If it was second 5 and the first failure comes at
      // second 100, the retry is due at second 105 instead of at once.
      if (noRetry && !retry.empty()) nextRetry = Clock::now() + kHandlerRetryDelay;
    }
    // Checked after events as well as after timeouts, so a steady stream of events cannot hold the
    // retries back.
    if (!retry.empty() && Clock::now() >= nextRetry) {
      // The IDs are copied first because the loop below erases from the map, which would
      // invalidate the iterator in use.
      std::vector<api::UUID> ids;
      for (const auto& [id, _] : retry) ids.push_back(id);
      for (const auto& id : ids) {
        if (!actorMap_->IsOnline(id).first) {
          retry.erase(id);
          continue;
        }
        try {
          setOnline(set, id, retry);
        } catch (...) {
          logFailure("director: could not start an actor handler, trying again later");
        }
      }
      nextRetry = Clock::now() + kHandlerRetryDelay;
    }
  }
  set.Close();
}

}  // namespace vesk::services::director
