#include "services/core/service.h"

#include <set>

#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "pipeline/manager.h"
#include "process/engine.h"
#include "process/process.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::core {

using utils::Error;

namespace {

std::set<storage::ProcessNode> ReadyNodes(const storage::ProcessState& st) {
  std::set<storage::ProcessNode> out;
  for (const auto& [node, ns] : st.NodeStates) {
    if (ns.Status == storage::ProcessNodeActive && ns.Input == storage::ProcessNodeIOStarted) out.insert(node);
  }
  return out;
}

vesk::EnvelopeEvent_Status EventStatus(storage::EnvelopeStorageReceptionStatus s) {
  switch (s) {
    case storage::EnvelopeStorageReceptionReceiving:
      return vesk::EnvelopeEvent_Status_RECEIVING;
    case storage::EnvelopeStorageReceptionComplete:
      return vesk::EnvelopeEvent_Status_COMPLETE;
    case storage::EnvelopeStorageReceptionError:
      return vesk::EnvelopeEvent_Status_ERROR;
    case storage::EnvelopeStorageReceptionStalled:
      return vesk::EnvelopeEvent_Status_STALLED;
    default:
      return vesk::EnvelopeEvent_Status_UNKNOWN;
  }
}

bool NodeEnded(const storage::ProcessState& st, const storage::ProcessLogEntry& e) {
  if (!e.ProcessNodeEnd) return false;
  auto it = st.NodeStates.find(e.ProcessNodeEnd->Node);
  return it != st.NodeStates.end() &&
         (it->second.Status == storage::ProcessNodeDone || it->second.Status == storage::ProcessNodeError);
}

// Unlocks the updater on the ways out that did not. When a failure is being
// raised the updater is dropped instead, which rolls its transaction back:
// the batch is applied again from the start, not committed half-marked.
class UnlockGuard {
 public:
  UnlockGuard(storage::StateUpdater& u, const logger::BaseLogger& log) : u_(u), log_(log) {}
  ~UnlockGuard() {
    if (done_ || std::uncaught_exceptions() > exceptions_) return;
    try {
      if (Error err = u_.Unlock()) log_.Error().Err(err).Msg("Failed to unlock the state updater");
    } catch (const std::exception& e) {
      log_.Error().Str("error", e.what()).Msg("Failed to unlock the state updater");
    }
  }
  // The update unlocked (or tried to) itself.
  void Release() { done_ = true; }

 private:
  storage::StateUpdater& u_;
  const logger::BaseLogger& log_;
  bool done_ = false;
  int exceptions_ = std::uncaught_exceptions();
};

}  // namespace

Service::Service(const utils::Context& ctx, Options opts)
    : BaseService(services::NewBaseService(ctx, "core", opts.Common)),
      o(std::move(opts)),
      daemonLog(o.Common.Logger) {}

Service::~Service() {
  if (processLogEntries) processLogEntries->Close();
}

utils::Error Service::Startup() {
  if (Error err = BaseService::Startup()) return err;
  // Without the daemon's connection (a daemon run without NATS) nothing
  // is published.
  if (Conn) {
    coreEvents = std::make_shared<api::CoreEventsHandler>(Ctx, Conn, nullptr);
    coreEvents->SetEncodings({"protobuf"});
  }
  processLogEntries = std::make_unique<BatchQueue<ProcessLogEntries>>(kQueueCapacity);
  if (Error err = initProcessLogEntryHandler()) {
    processLogEntries->Close();
    return err;
  }
  o.ActorStorage->SetEventHandlers([this](const vesk::Actor& a) { onActorUp(a); },
                                   [this](const vesk::Actor& a) { onActorDown(a); });
  o.ProcessStorage->SetEventHandlers(
      [this](const storage::Process& p, vesk::Process_Status from, vesk::Process_Status to) {
        onProcessStatusChange(p, from, to);
      });
  o.ProcessStorage->SetProcessLogEntryHandler(
      [this](const std::vector<storage::ProcessLogEntry>& entries) { processLogEntryHandler(entries); });
  if (o.EnvelopeStorage) {
    o.EnvelopeStorage->SetEventHandler(
        [this](const api::UUID& id, storage::EnvelopeStorageReceptionStatus s, bool newData) {
          onEnvelope(id, s, newData);
        });
  }
  installed = true;
  return Error();
}

utils::Error Service::Shutdown() {
  if (installed) {
    o.ActorStorage->SetEventHandlers(nullptr, nullptr);
    o.ProcessStorage->SetEventHandlers(nullptr);
    o.ProcessStorage->SetProcessLogEntryHandler(nullptr);
    if (o.EnvelopeStorage) o.EnvelopeStorage->SetEventHandler(nullptr);
    installed = false;
  }
  if (processLogEntries) processLogEntries->Close();
  return BaseService::Shutdown();
}

utils::Error Service::initProcessLogEntryHandler() {
  try {
    auto entries = o.ProcessStorage->GetUnprocessedProcessLogEntries(Ctx);
    for (const auto& e : entries) publish(updateState(e.ProcessID, {e}));
  } catch (...) {
    return Error::Wrap("could not apply the unprocessed process log entries",
                       utils::ErrorFromException(std::current_exception()));
  }
  Go("core-consumer", [this] { consume(); });
  return Error();
}

void Service::processLogEntryHandler(const std::vector<storage::ProcessLogEntry>& entries) {
  if (entries.empty() || !processLogEntries) return;
  ProcessLogEntries batch{entries.front().ProcessID, entries};
  if (!processLogEntries->Push(std::move(batch))) {
    Log.Warn()
        .Str("process-id", entries.front().ProcessID.String())
        .Msg("core service is closed; the entries are applied at the next start");
  }
}

void Service::consume() {
  while (auto batch = processLogEntries->Pop()) {
    // After giving up, batches are only taken off the queue so that no
    // storage call waits on a full queue while the daemon stops.
    if (gaveUp) continue;
    if (!applyWithRetry(*batch)) gaveUp = true;
  }
}

bool Service::applyWithRetry(const ProcessLogEntries& batch) {
  using Clock = std::chrono::steady_clock;
  const auto first = Clock::now();
  std::vector<storage::ProcessLogEntry> entries = batch.logentries;
  for (bool again = false;; again = true) {
    Error err;
    try {
      // A commit reported failed may have gone through: what it marked
      // applied is not applied twice.
      if (again) entries = stillUnapplied(entries);
      if (entries.empty()) {
        daemonLog.Info().Str("process-id", batch.processID.String()).Msg("process log entries applied meanwhile");
        return true;
      }
      publish(updateState(batch.processID, entries));
      return true;
    } catch (...) {
      err = utils::ErrorFromException(std::current_exception());
    }
    const bool over = Clock::now() - first >= o.RetryLimit;
    daemonLog.Error()
        .Err(err)
        .Str("process-id", batch.processID.String())
        .Msg(over ? "could not apply process log entries; giving up" : "could not apply process log entries; retrying");
    if (over) {
      if (o.Fatal) o.Fatal(Error::Wrap("core service cannot apply process log entries", err));
      return false;
    }
    // The shut-down time-out cancels the context: stop waiting then.
    if (Ctx.WaitFor(o.RetryDelay)) {
      daemonLog.Error().Str("process-id", batch.processID.String()).Msg("core service stopped while retrying");
      return false;
    }
  }
}

std::vector<storage::ProcessLogEntry> Service::stillUnapplied(const std::vector<storage::ProcessLogEntry>& entries) {
  std::set<std::string> unapplied;
  for (const auto& e : o.ProcessStorage->GetUnprocessedProcessLogEntries(Ctx)) unapplied.insert(e.ID);
  std::vector<storage::ProcessLogEntry> out;
  for (const auto& e : entries) {
    if (unapplied.count(e.ID)) out.push_back(e);
  }
  return out;
}

UpdateResult Service::updateState(const api::UUID& processID, const std::vector<storage::ProcessLogEntry>& entries) {
  const utils::Context& ctx = Ctx;
  auto process = o.ProcessStorage->GetProcess(ctx, processID);
  if (!process) {
    daemonLog.Error().Str("process-id", processID.String()).Msg("no such process");
    return {};
  }
  auto pipeline = o.PipelineManager->GetPipeline(ctx, process->PipelineID);
  if (!pipeline) {
    daemonLog.Error().Str("pipeline-id", process->PipelineID.String()).Msg("Process linked to unknown pipeline");
    return {};
  }
  std::unique_ptr<storage::StateUpdater> updater = o.ProcessStorage->GetStateUpdater(ctx, processID);
  UnlockGuard guard(*updater, daemonLog);
  auto got = updater->Get(ctx);
  if (!got.ok()) throw utils::Exception(Error::Wrap("could not read the process state", got.error()));
  storage::ProcessState state = std::move(got).value();
  const auto readyBefore = ReadyNodes(state);
  std::vector<vesk::Process_Status> statuses{state.Status};

  auto failed = [&](storage::ProcessState at, std::optional<size_t> index, const std::string& message) {
    guard.Release();
    UpdateResult r;
    const vesk::Process_Status from = at.Status;
    const bool recorded = fail(*updater, std::move(at), processID, entries, index, message);
    // A database that cannot record even the failure has lost nothing yet:
    // the entries are still unapplied, and the batch is tried again.
    if (!recorded) throw utils::Exception(Error::New(message));
    if (from != vesk::Process_Status_ERROR) {
      // Published once saved, so that the director, the emitter and the
      // post-mortem list learn of the failure.
      r.StatusChanges.push_back({*process, from, vesk::Process_Status_ERROR});
    }
    return r;
  };

  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (NodeEnded(state, entry)) {
      // A second end of one job (runner and actor, or a retry) must not
      // turn a finished node, or process, to ERROR.
      daemonLog.Warn()
          .Str("process-id", processID.String())
          .Str("node", entry.ProcessNodeEnd->Node.String())
          .Str("process-log-entry-id", entry.ID)
          .Msg("node already ended; this end is ignored");
    } else {
      auto next = process::NextState(pipeline.get(), state, entry, Log);
      if (next.Err) return failed(state, i, "Could not compute next state: " + next.Err.message());
      state = std::move(next.State);
      if (state.Status != statuses.back()) statuses.push_back(state.Status);
    }
    if (Error err = updater->MarkLogEntry(ctx, entry.ID, false)) {
      return failed(state, i, "Could not mark the entry: " + err.message());
    }
  }
  if (Error err = updater->Set(ctx, state)) {
    daemonLog.Error().Err(err).Msg("could not save the state");
    return failed(state, std::nullopt, "Could not save the state");
  }
  guard.Release();
  if (Error err = updater->Unlock()) {
    // Rolled back: nothing of the batch was applied, so it is tried again.
    daemonLog.Error().Err(err).Msg("Could not unlock state");
    throw utils::Exception(Error::Wrap("Could not unlock state", err));
  }

  UpdateResult r;
  for (size_t i = 1; i < statuses.size(); ++i) r.StatusChanges.push_back({*process, statuses[i - 1], statuses[i]});
  for (const auto& node : ReadyNodes(state)) {
    if (!readyBefore.count(node)) r.NodesReady.push_back({processID, node});
  }
  return r;
}

bool Service::fail(storage::StateUpdater& updater, storage::ProcessState state, const api::UUID& processID,
                   const std::vector<storage::ProcessLogEntry>& entries, std::optional<size_t> index,
                   const std::string& message) {
  const utils::Context& ctx = Ctx;
  daemonLog.Error().Str("process-id", processID.String()).Msg(message);
  bool ok = true;
  state.Status = vesk::Process_Status_ERROR;
  state.StatusReason = message;
  if (Error err = updater.Set(ctx, state)) {
    daemonLog.Error().Err(err).Msg("could not save the process state");
    ok = false;
  }
  if (index) {
    for (size_t i = *index; i < entries.size(); ++i) {
      if (Error err = updater.MarkLogEntry(ctx, entries[i].ID, true)) {
        daemonLog.Error().Err(err).Str("process-log-entry-id", entries[i].ID).Msg("failed to mark log entry");
      }
    }
  }
  if (Error err = updater.Unlock()) {
    daemonLog.Error().Err(err).Msg("Could not save the process state");
    ok = false;
  }
  // Not recorded: the caller tries the batch again, and only a recorded
  // failure is logged to the process.
  if (!ok) return false;
  vesk::LogEntry le;
  le.set_processid(processID.ToBytes());
  auto* m = le.mutable_message();
  const utils::Time now = utils::Time::Now();
  m->mutable_time()->set_seconds(now.Unix());
  m->mutable_time()->set_nanos(now.Nanosecond());
  m->set_level(vesk::LogLevel::ERROR);
  m->set_text(message);
  try {
    o.LogStorage->Log(ctx, le);
  } catch (const std::exception& e) {
    daemonLog.Error().Str("error", e.what()).Str("process-id", processID.String()).Msg("could not log the failure");
  }
  return ok;
}

void Service::publish(const UpdateResult& r) {
  for (const auto& n : r.NodesReady) onNodesReady(n);
  for (const auto& c : r.StatusChanges) publishStatus(c);
}

void Service::publishStatus(const ProcessStatusChange& c) {
  vesk::CoreEvent ev;
  ev.set_name("status");
  auto* p = ev.mutable_process();
  p->set_id(c.process.ID.ToBytes());
  p->mutable_createdat()->set_seconds(c.process.CreatedAt.Unix());
  p->mutable_createdat()->set_nanos(c.process.CreatedAt.Nanosecond());
  p->set_triggeremitterid(c.process.TriggerEmitterID.ToBytes());
  p->set_triggerenvelopeid(c.process.TriggerEnvelopeID.ToBytes());
  p->set_pipelineid(c.process.PipelineID.ToBytes());
  p->set_status(c.to);
  ev.set_processoldstatus(c.from);
  if (!coreEvents) return;
  if (Error err = coreEvents->ProcessPublish(ev)) Log.Error().Err(err).Msg("Error publishing ProcessEvent");
}

void Service::onNodesReady(const NodeReady& n) {
  vesk::ProcessNodeReadyEvent ev;
  ev.set_processid(n.ProcessID.ToBytes());
  ev.set_actorid(n.Node.ActorID.ToBytes());
  ev.set_nodeid(n.Node.NodeID);
  if (!coreEvents) return;
  if (Error err = coreEvents->ProcessNodeReadyPublish(ev)) Log.Error().Err(err).Msg("Error publising ProcessNodeReady");
}

void Service::publishActor(const vesk::Actor& actor, const char* name) {
  vesk::CoreEvent ev;
  ev.set_name(name);
  auto* a = ev.mutable_actor();
  a->set_id(actor.id());
  a->set_name(actor.name());
  a->set_kind(actor.kind());
  for (const auto& r : actor.roles()) a->add_roles(r);
  if (!coreEvents) return;
  if (Error err = coreEvents->ActorPublish(ev)) {
    daemonLog.Error().Err(err).Str("actor", actor.name()).Msg(std::string("Failed to publish actor event '") + name + "'");
  }
}

void Service::onActorUp(const vesk::Actor& actor) { publishActor(actor, "up"); }
void Service::onActorDown(const vesk::Actor& actor) { publishActor(actor, "down"); }

void Service::onProcessStatusChange(const storage::Process& process, vesk::Process_Status from,
                                    vesk::Process_Status to) {
  publishStatus({process, from, to});
}

void Service::onEnvelope(const api::UUID& envelopeID, storage::EnvelopeStorageReceptionStatus status, bool newData) {
  vesk::EnvelopeEvent ev;
  ev.set_envelopeid(envelopeID.ToBytes());
  ev.set_status(EventStatus(status));
  ev.set_newdata(newData);
  if (!coreEvents) return;
  if (Error err = coreEvents->EnvelopePublish(ev)) Log.Error().Err(err).Msg("Error publising Envelope event");
}

}  // namespace vesk::core
