#pragma once
// The control service: the daemon's server side of the eight control
// services (Account, Actor, Envelope, Pipeline, Logs, PMProcess, Process,
// Debug), all in the queue group "vesk.control" so that several daemons on
// one bus share the requests. Each control service is served by a thin
// view of this service (accountServer, actorServer, ...) that keeps no
// state of its own. Who may call is decided by client admission, not here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "client/tools/openssl.h"
#include "services/base_service.h"

namespace vesk::auth {
class Credentials;
}
namespace vesk::busrpc {
class RPCWorkerPool;
}
namespace vesk::pipeline {
class Manager;
}
namespace vesk::process {
class Manager;
}
namespace vesk::storage {
class AccountStorage;
class ActorStorage;
class EnvelopeStorage;
class JobStorage;
class LogStorage;
class PasswordStorage;
class ProcessStorage;
}  // namespace vesk::storage

namespace vesk::control {

class AccountHandler;
class ActorHandler;
class EnvelopeHandler;
class PipelineHandler;
class LogsHandler;
class PMProcessHandler;
class ProcessHandler;
class DebugHandler;
class PipelineServer;

// The views, one per control service; each holds only the service.
class accountServer;
class actorServer;
class envelopeServer;
class pipelineServer;
class logsServer;
class pmprocessServer;
class processServer;
class debugServer;

// A zero field takes its default.
struct Options : services::Options {
  // Workers of the pool that runs the Process methods but the export, and
  // of the Debug pool for its short entries (5).
  uint32_t PoolSize = 0;
  // Long calls that may run at one time on workers of their own: Process
  // exports (a pool of their own) and Debug profiles (workers added to the
  // Debug pool) (5 each); one more is answered SERVERTOOBUSY.
  uint32_t LongCalls = 0;
  // Process requests that may wait for a free worker (5).
  uint32_t PoolMaxPending = 0;
  // How long a Process request may wait for a worker (1 s).
  std::chrono::nanoseconds PoolMaxPendingDuration{0};
  // Batch size of Process.Purge (200).
  int PurgeBatchSize = 0;
  // The authority that signs account certificates: the daemon's client CA.
  std::shared_ptr<X509> ServerCert;
  std::shared_ptr<EVP_PKEY> ServerKey;
  // Parallel workers of Process.Purge (1).
  int MaxPurgeJobs = 0;
  std::shared_ptr<pipeline::Manager> PipelineManager;
  std::shared_ptr<process::Manager> ProcessManager;
  std::shared_ptr<storage::ProcessStorage> ProcessStorage;
  std::shared_ptr<storage::AccountStorage> AccountStorage;
  std::shared_ptr<storage::PasswordStorage> PasswordStorage;
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  std::shared_ptr<storage::EnvelopeStorage> EnvelopeStorage;
  std::shared_ptr<storage::LogStorage> LogStorage;
  std::shared_ptr<storage::JobStorage> JobStorage;
  // Client admission: told of each account change that may take rights
  // away, it closes the connections that no longer stand. May be null.
  std::shared_ptr<auth::Credentials> Credentials;
};

inline constexpr uint32_t kDefaultPoolSize = 5;
inline constexpr uint32_t kDefaultLongCalls = 5;
inline constexpr uint32_t kDefaultPoolMaxPending = 5;
inline constexpr std::chrono::seconds kDefaultPoolMaxPendingDuration{1};
inline constexpr int kDefaultPurgeBatchSize = 200;
inline constexpr int kDefaultMaxPurgeJobs = 1;

// The places of the long calls of one pool: a long call holds one for its
// life, so that the pool's other workers stay for the short calls.
class LongCallPlaces {
 public:
  explicit LongCallPlaces(uint32_t max) : max_(max) {}

  class Place {
   public:
    explicit Place(std::atomic<uint32_t>* taken) : taken_(taken) {}
    Place(Place&& o) noexcept : taken_(o.taken_) { o.taken_ = nullptr; }
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (taken_) --*taken_;
    }

   private:
    std::atomic<uint32_t>* taken_;
  };
  // A place, or the SERVERTOOBUSY refusal when every place is held.
  utils::Result<Place> Take();

 private:
  const uint32_t max_;
  std::atomic<uint32_t> taken_{0};
};

class Service : public services::BaseService {
 public:
  // Use NewService, which applies the defaults.
  Service(utils::Context ctx, Options o);
  ~Service() override;

  // Starts the pool and subscribes the eight handlers; after a failed
  // subscription the service has been shut down already.
  utils::Error Startup() override;
  // The framework's shut-down, then the pool closed (1 s of grace) in
  // every case; gives the framework's result.
  utils::Error Shutdown() override;

  // The options after the defaults were applied.
  const Options& options() const { return o; }

  // Counts a method as a running task of the service for the guard's
  // life, so that Shutdown waits for it (Debug.Info and the Process
  // listing, export and purge methods).
  class CountedTask {
   public:
    explicit CountedTask(services::TaskCounter& t) : t_(&t) { t_->Add(); }
    ~CountedTask() { t_->Done(); }
    CountedTask(const CountedTask&) = delete;
    CountedTask& operator=(const CountedTask&) = delete;

   private:
    services::TaskCounter* t_;
  };
  [[nodiscard]] CountedTask countTask() { return CountedTask(Tasks); }

  // The places of the Debug recordings.
  LongCallPlaces& longDebugCalls() { return *longDebugCalls_; }

 private:
  friend class accountServer;
  friend class actorServer;
  friend class envelopeServer;
  friend class pipelineServer;
  friend class logsServer;
  friend class pmprocessServer;
  friend class processServer;
  friend class debugServer;

  // The server of the Pipeline methods.
  std::shared_ptr<PipelineServer> newPipelineServer();

  std::shared_ptr<busrpc::RPCWorkerPool> workers;
  // Process.ExportStream's own workers, and the Debug pool.
  std::shared_ptr<busrpc::RPCWorkerPool> exportWorkers;
  std::shared_ptr<busrpc::RPCWorkerPool> debugWorkers;
  std::unique_ptr<LongCallPlaces> longDebugCalls_;
  std::shared_ptr<ProcessHandler> exportHandler;
  std::shared_ptr<AccountHandler> accountHandler;
  std::shared_ptr<ActorHandler> actorHandler;
  std::shared_ptr<EnvelopeHandler> envelopeHandler;
  std::shared_ptr<PipelineHandler> pipelineHandler;
  std::shared_ptr<LogsHandler> logsHandler;
  std::shared_ptr<PMProcessHandler> pmprocessHandler;
  std::shared_ptr<ProcessHandler> processHandler;
  std::shared_ptr<DebugHandler> debugHandler;
  Options o;
};

// Copies the options, fills the defaults and builds the service; starts
// nothing.
std::shared_ptr<Service> NewService(utils::Context ctx, Options o);

}  // namespace vesk::control
