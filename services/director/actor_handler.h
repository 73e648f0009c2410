#pragma once
// One handler per actor seen online since the daemon started: it owns the
// actor's job queue, runs the actor's jobs one after another on a single
// worker thread, and knows the job it is running so that a process's jobs
// can be cancelled softly (a too-busy wait gives up) or hard (the call is
// cancelled). The actor set is the main loop's map of handlers; only the
// main loop calls it and the handlers' Start, Stop, Submit and
// CancelProcessJobs.
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "services/director/job_queue.h"
#include "services/director/settings.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/time.h"

namespace vesk::busrpc {
class NatsConn;
}
namespace vesk::process {
class Manager;
}
namespace vesk::storage {
class ActorStorage;
class EnvelopeStorage;
class JobStorage;
}  // namespace vesk::storage

namespace vesk::services::director {

class DirectorServer;
class EnvelopeWatcher;

// What the runners need of the actor map: whether an actor is online, and
// a local notice that it went down. Never waits.
class ActorPresence {
 public:
  virtual ~ActorPresence() = default;
  virtual bool IsOnline(const api::UUID& actor) = 0;
  virtual void MarkDown(const api::UUID& actor) = 0;
};

// Passed to every new handler.
struct HandlerSettings {
  logger::BaseLogger Log;
  std::shared_ptr<busrpc::NatsConn> Conn;
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  std::shared_ptr<storage::JobStorage> JobStorage;
  std::shared_ptr<process::Manager> ProcessManager;
  std::shared_ptr<storage::EnvelopeStorage> EnvelopeStorage;
  std::shared_ptr<ActorPresence> ActorMap;
  std::shared_ptr<DirectorServer> Director;
  std::shared_ptr<EnvelopeWatcher> EnvWatcher;
  // How long ActorAgent calls wait for a reply or a heartbeat.
  std::chrono::nanoseconds CallTimeout = std::chrono::seconds(5);
  // The pause before a job whose run failed on the database is given back.
  std::chrono::nanoseconds FailedRunDelay = std::chrono::seconds(1);
  // An actor answering job after job is recorded as seen (JustSeen) at
  // most once per this interval: its last-seen time is that much behind
  // at most.
  std::chrono::nanoseconds SeenInterval = std::chrono::seconds(1);
};

class ActorHandler {
 public:
  // Reads the settings and loads the queue; the worker is not started.
  ActorHandler(utils::Context ctx, vesk::Actor actor, const HandlerSettings& settings);
  ~ActorHandler();
  ActorHandler(const ActorHandler&) = delete;
  ActorHandler& operator=(const ActorHandler&) = delete;

  // Starts the worker unless it runs already.
  void Start();
  // Cancels the worker (and the job it runs) and waits for it.
  void Stop();
  // A new job of this actor; raises for a job of another actor.
  void Submit(storage::Job job);
  void CancelProcessJobs(const api::UUID& process_id, bool soft);
  // Ends the queue; the handler cannot run jobs afterwards.
  void CloseQueue();

  bool Started() const { return started_; }
  const vesk::Actor& actor() const { return actor_; }
  const api::UUID& ActorID() const { return actorID_; }
  const Settings& settings() const { return settings_; }
  const HandlerSettings& handlerSettings() const { return hs_; }
  const utils::Context& ServiceContext() const { return ctx_; }
  const logger::BaseLogger& log() const { return log_; }
  JobQueue& queue() { return *queue_; }
  // The actor's last-seen bookkeeping, kept by the worker's runs only.
  struct Seen {
    utils::Time written;  // the last JustSeen stored by this handler
    utils::Time skipped;  // the latest answer since then left unstored
  };
  Seen& seen() { return seen_; }
  // How many worker threads were started so far, for tests.
  size_t WorkersStarted() const { return workersStarted_.load(); }
  // The jobs being run, for tests.
  size_t RunningCount() const;

 private:
  struct RunningJob {
    storage::JobID ID;
    utils::Context::CancelFunc cancel, softCancel;
  };

  void worker(utils::Context workerCtx);
  // True when finished with the job, false when it must be pushed back.
  bool handleJob(storage::Job& job, const utils::Context& workerCtx);
  // The job's run context and soft context, registered in running_.
  std::pair<utils::Context, utils::Context> setJobRunning(const storage::Job& job, const utils::Context& workerCtx,
                                                          std::list<RunningJob>::iterator* entry,
                                                          utils::Context::CancelFunc* cancel);
  void unsetJobRunning(const api::UUID& process_id, std::list<RunningJob>::iterator entry);
  // After a database failure escaped a run: saved PENDING as far as the
  // storage allows and given back after a pause, unless the actor ended it.
  void recoverFailedRun(storage::Job& job, const utils::Context& workerCtx);

  const vesk::Actor actor_;
  const api::UUID actorID_;
  const HandlerSettings hs_;
  const Settings settings_;
  const logger::BaseLogger log_;
  std::unique_ptr<JobQueue> queue_;
  const utils::Context ctx_;
  utils::Context workerCtx_;
  utils::Context::CancelFunc workerCtxCancel_;

  mutable std::mutex runningMutex_;
  std::map<api::UUID, std::list<RunningJob>> running_;

  Seen seen_;
  bool started_ = false;
  std::thread worker_;
  std::atomic<size_t> workersStarted_{0};
};

// The main loop's handlers by actor UUID; no lock, one caller.
class ActorSet {
 public:
  ActorSet(utils::Context ctx, HandlerSettings settings, logger::BaseLogger log);
  ~ActorSet();
  ActorSet(const ActorSet&) = delete;
  ActorSet& operator=(const ActorSet&) = delete;

  // The actor's handler, made when there is none; none for an actor the
  // storage does not know ("unknown actor" logged). A database failure is
  // raised.
  ActorHandler* GetOrCreate(const utils::Context& ctx, const api::UUID& actor_id);
  ActorHandler* Find(const api::UUID& actor_id);
  // GetOrCreate, then Start; false when there is no handler.
  bool SetOnline(const utils::Context& ctx, const api::UUID& actor_id);
  // Stops every started handler and ends the queues.
  void Close();

  std::map<api::UUID, std::unique_ptr<ActorHandler>>& Handlers() { return handlers_; }

 private:
  utils::Context ctx_;
  HandlerSettings settings_;
  logger::BaseLogger log_;
  std::map<api::UUID, std::unique_ptr<ActorHandler>> handlers_;
};

}  // namespace vesk::services::director
