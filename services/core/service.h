#pragma once
// The core service: the one place where a process moves forward. The
// storages hand it the process log entries of each committed transaction;
// one consumer applies all those queued in one transaction, each process
// under its state lock, with the state engine, and publishes the core
// events (node ready, process status) that the other services react to. Actor, envelope and directly set process
// statuses are published straight from the storage callbacks.
#include <chrono>
#include <functional>
#include <map>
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
struct PendingEntries;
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
  // A group the consumer cannot apply because the database fails is tried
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
  // The state the change was computed in; none for a status set directly.
  std::optional<storage::ProcessState> state;
};

struct NodeReady {
  api::UUID ProcessID;
  storage::ProcessNode Node;
};

// What one batch gives to publish: node-ready events first, then the
// status changes in order.
struct UpdateResult {
  std::vector<ProcessStatusChange> StatusChanges;
  std::vector<NodeReady> NodesReady;
};

// The text of a status event's `state`: the process state as JSON, so that
// its readers (the emitter's envelope state) need not read it back.
std::string StateText(const storage::ProcessState& state);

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
  // Applies the batches, of any processes, in one transaction, each
  // process under its state lock and in order; gives what each batch
  // changed, in batch order. Entries applied already are left out. Failures
  // that the database cannot record are raised and nothing is applied.
  std::vector<UpdateResult> applyGroup(const std::vector<ProcessLogEntries>& batches);
  // Node-ready events, then the status events.
  void publish(const UpdateResult& r);

  // The consumer takes every batch queued at once and applies them as one
  // group: those that came while the last group was applied.
  static constexpr size_t kQueueCapacity = 10;
  // Entries of the start-up replay applied per transaction.
  static constexpr size_t kReplayGroup = 100;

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
  // Applies one group from the consumer, retrying while the database
  // fails; false once the consumer gave up.
  bool applyWithRetry(const std::vector<ProcessLogEntries>& group);
  // A failure of the state engine, logged to its process once recorded.
  struct Failure {
    api::UUID processID;
    std::string message;
  };
  // Applies the entries of one process batch after batch, inside the
  // storage's transaction; what each batch gives goes to results[batch].
  void applyProcess(storage::PendingEntries& pe, const std::map<std::string, size_t>& batchOf,
                    std::vector<UpdateResult>& results, std::vector<Failure>& failures);
  void logFailure(const Failure& f);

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
