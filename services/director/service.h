#pragma once
// The director: records a job for the actor of every node that becomes
// ready, and hands it to that actor's handler, which runs the actor's jobs
// one after another. It follows process status changes (a pause cancels
// running jobs softly, a failure hard, a resume submits the open jobs
// again, but for the detached ones, which their actors run) and the
// actors' online state, and serves the Director bus service.
//
// One main loop owns the handlers. The core-event callbacks hand their
// work over to it synchronously, so the core service feels the director's
// pace; they give up once the service stops or the loop has ended, the
// jobs staying PENDING in the job storage.
#include <chrono>
#include <memory>
#include <thread>
#include <variant>

#include "client/api/servicekit/servicekit.h"
#include "services/base_service.h"
#include "services/director/actor_handler.h"
#include "services/tools/actor_map.h"
#include "storage/records.h"

namespace vesk {
class CoreEvent;
class ProcessNodeReadyEvent;
}  // namespace vesk
namespace vesk::api {
class Client;
class DirectorHandler;
}  // namespace vesk::api
namespace vesk::storage {
class LogStorage;
}

namespace vesk::services::director {

class EnvelopeWatcher;

inline constexpr std::chrono::seconds kDefaultDirectorShutdownTimeout{60};
// How often an online actor whose handler could not be made is tried again.
inline constexpr std::chrono::seconds kHandlerRetryDelay{5};
// A ready node's job that could not be stored is tried again this often,
// this many times in all (the core's events wait meanwhile).
inline constexpr std::chrono::seconds kNewJobRetryDelay{1};
inline constexpr int kNewJobAttempts = 60;
// A ready node whose event never came (the daemon that applied its state
// was killed before it published, or the event went out during a replay
// before anybody listened) gets its job from a sweep: once at start, over
// every state stored before, then this often over the states older than
// the grace, by when their own event has long been handled (the core
// tries a batch for 30 s, the director a job for kNewJobAttempts s).
inline constexpr std::chrono::seconds kReadyNodeSweepInterval{30};
inline constexpr std::chrono::seconds kReadyNodeSweepGrace{90};
// Process states read per statement of a sweep.
inline constexpr size_t kReadyNodeSweepBatch = 500;

struct Options : services::Options {
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  std::shared_ptr<storage::EnvelopeStorage> EnvelopeStorage;
  std::shared_ptr<storage::LogStorage> LogStorage;
  std::shared_ptr<process::Manager> ProcessManager;
  std::shared_ptr<storage::JobStorage> JobStorage;
  // Zero: 5 s. Tests shorten it.
  std::chrono::nanoseconds CallTimeout{0};
  // Zero: kReadyNodeSweepInterval and kReadyNodeSweepGrace.
  std::chrono::nanoseconds ReadyNodeSweepInterval{0};
  std::chrono::nanoseconds ReadyNodeSweepGrace{0};
};

struct CancelProcessJobsArgs {
  api::UUID ProcessID;
  bool Soft = false;
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o);
  ~Service() override;

  utils::Error Startup() override;
  utils::Error Shutdown() override;

  // The core-event handlers (public for tests).
  void handleProcessNodeReady(const vesk::ProcessNodeReadyEvent& ev);
  void handleProcess(const vesk::CoreEvent& ev);

  // Makes the jobs of the ready nodes, of RUNNING processes, whose states
  // last changed before `before` and that have no job; how many it made.
  // Database failures are raised.
  size_t SweepReadyNodes(const utils::Context& ctx, const utils::Time& before);

  const Options& Opts() const { return opts_; }
  EnvelopeWatcher& envWatcher() { return *envWatcher_; }
  // Whether the main loop runs, for tests.
  bool MainLoopRunning() const;

 private:
  using Event = std::variant<storage::Job, CancelProcessJobsArgs, tools::ActorState>;

  utils::Error startup();
  void mainloop();
  // One event; a failure is raised to the loop, which logs it.
  void dispatch(ActorSet& set, Event& ev, std::map<api::UUID, bool>& retry);
  // The synchronous hand-over; false when nobody took it.
  bool handOver(Event ev);
  void setOnline(ActorSet& set, const api::UUID& id, std::map<api::UUID, bool>& retry);
  // The PENDING job of a ready node, as its event or a sweep makes it.
  static storage::Job readyNodeJob(const api::UUID& processID, const storage::ProcessNode& node);
  // The sweep at start, then every interval until stopped.
  void sweepLoop(const utils::Context& ctx);

  Options opts_;
  std::shared_ptr<process::Manager> processManager_;
  std::unique_ptr<api::Client> api_;
  std::shared_ptr<DirectorServer> directorServer_;
  std::shared_ptr<api::DirectorHandler> directorHandler_;
  std::unique_ptr<tools::ActorMap> actorMap_;
  std::shared_ptr<ActorPresence> presence_;
  // Jobs, cancellations and actor changes for the main loop; closing it is
  // the stop signal.
  std::shared_ptr<servicekit::RecordChan<Event>> inbox_;
  uint64_t ctxWatch_ = 0;
  std::shared_ptr<EnvelopeWatcher> envWatcher_;
  // Moves actor map changes into the inbox.
  std::thread forwarder_;
  std::atomic<bool> mainLoopRunning_{false};
  utils::Context::CancelFunc stopSweep_;
};

std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o);

}  // namespace vesk::services::director
