#pragma once
// The core service: the one place where a process moves forward. The
// storages hand it the process log entries of each committed transaction;
// one consumer applies them with the state engine under the process-state
// row lock and publishes the core events (node ready, process status) that
// the other services react to. Actor, envelope and directly set process
// statuses are published straight from the storage callbacks.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "services/base_service.h"
#include "services/core/batch_queue.h"
#include "storage/records.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk {
class Actor;
class ProcessNodeReadyEvent;
enum Process_Status : int;
namespace api {
class CoreEventsHandler;
}
}  // namespace vesk
namespace vesk::pipeline {
class Manager;
}
namespace vesk::process {
class Manager;
}
namespace vesk::storage {
class ActorStorage;
class EnvelopeStorage;
class LogStorage;
class ProcessStorage;
class StateUpdater;
}  // namespace vesk::storage

namespace vesk::core {

struct Options {
  services::Options Common;
  std::shared_ptr<storage::ActorStorage> ActorStorage;
  std::shared_ptr<storage::ProcessStorage> ProcessStorage;
  std::shared_ptr<process::Manager> ProcessManager;
  std::shared_ptr<pipeline::Manager> PipelineManager;
  std::shared_ptr<storage::LogStorage> LogStorage;
  std::shared_ptr<storage::EnvelopeStorage> EnvelopeStorage;
  // A batch the consumer cannot apply because the database fails is tried
  // again every RetryDelay; once it has failed for RetryLimit the consumer
  // gives up (its entries stay for the next start's replay) and calls
  // Fatal, with which the daemon stops in order and exits with status 1.
  std::function<void(const utils::Error&)> Fatal;
  std::chrono::nanoseconds RetryDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds RetryLimit = std::chrono::seconds(30);
};

// One batch: the entries of one committed transaction, all of one process.
struct ProcessLogEntries {
  api::UUID processID;
  std::vector<storage::ProcessLogEntry> logentries;
};

struct ProcessStatusChange {
  storage::Process process;  // as read at the start of the update
  vesk::Process_Status from{};
  vesk::Process_Status to{};
};

struct NodeReady {
  api::UUID ProcessID;
  storage::ProcessNode Node;
};

// What one update gives to publish: node-ready events first, then the
// status changes in order.
struct UpdateResult {
  std::vector<ProcessStatusChange> StatusChanges;
  std::vector<NodeReady> NodesReady;
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o);
  ~Service() override;

  // Replays the unapplied entries, starts the consumer, then installs the
  // storage callbacks. A database failure during the replay fails it.
  utils::Error Startup() override;
  // Removes the callbacks, lets the consumer apply what is queued, then
  // shuts the base service down.
  utils::Error Shutdown() override;

  // The process log-entry callback: queues the entries as one batch,
  // waiting while 10 batches are queued. Dropped after the close.
  void processLogEntryHandler(const std::vector<storage::ProcessLogEntry>& entries);
  // Applies one batch under the row lock. Database failures are raised.
  UpdateResult updateState(const api::UUID& processID, const std::vector<storage::ProcessLogEntry>& entries);
  // Node-ready events, then the status events.
  void publish(const UpdateResult& r);

  static constexpr size_t kQueueCapacity = 10;

 private:
  void onActorUp(const vesk::Actor& actor);
  void onActorDown(const vesk::Actor& actor);
  void onProcessStatusChange(const storage::Process& process, vesk::Process_Status from, vesk::Process_Status to);
  void onEnvelope(const api::UUID& envelopeID, storage::EnvelopeStorageReceptionStatus status, bool newData);
  void onNodesReady(const NodeReady& ev);
  void publishStatus(const ProcessStatusChange& c);
  void publishActor(const vesk::Actor& actor, const char* name);

  utils::Error initProcessLogEntryHandler();
  void consume();
  // Applies one batch from the consumer, retrying while the database fails;
  // false once the consumer gave up.
  bool applyWithRetry(const ProcessLogEntries& batch);
  // Those of the entries the database still holds unapplied.
  std::vector<storage::ProcessLogEntry> stillUnapplied(const std::vector<storage::ProcessLogEntry>& entries);

  // The failure step; true when the state was saved and unlocked.
  bool fail(storage::StateUpdater& updater, storage::ProcessState state, const api::UUID& processID,
            const std::vector<storage::ProcessLogEntry>& entries, std::optional<size_t> index,
            const std::string& message);

  Options o;
  logger::BaseLogger daemonLog;  // the logger of the options, without "service"
  std::shared_ptr<api::CoreEventsHandler> coreEvents;
  std::unique_ptr<BatchQueue<ProcessLogEntries>> processLogEntries;
  bool gaveUp = false;  // consumer thread only
  bool installed = false;
};

inline std::shared_ptr<Service> NewService(const utils::Context& ctx, Options o) {
  return std::make_shared<Service>(ctx, std::move(o));
}

}  // namespace vesk::core
