/*
 * Moves processes forward by running stored log entries through the state engine and publishing
 * the resulting events. Startup first replays the entries left unapplied, then starts one consumer
 * thread and only then hooks the storage callbacks. From there, processLogEntryHandler queues
 * batches, consume takes them off in groups, applyGroup runs applyProcess inside the storage's
 * transaction, and publish sends what came back. Actor, envelope and directly set status events
 * bypass the queue and go out on the calling thread. Shutdown unhooks the callbacks before closing
 * the queue.
 */
#include "services/core/service.h"

#include <algorithm>
#include <map>
#include <set>

#include "client/api/enum_text.h"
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
#include "storage/stored_json.h"

namespace vesk::core {

using utils::Error;

namespace {

// A node counts as ready while it is active and its input has started. Callers compare two of
// these sets, taken before and after a batch, to find the nodes that became ready in it.
std::set<storage::ProcessNode> ReadyNodes(const storage::ProcessState& st) {
  std::set<storage::ProcessNode> out;
  for (const auto& [node, ns] : st.NodeStates) {
    if (ns.Status == storage::ProcessNodeActive && ns.Input == storage::ProcessNodeIOStarted) out.insert(node);
  }
  return out;
}

// Mapping by name keeps the published values independent of the storage enum's numbers; a status
// without a case goes out as UNKNOWN.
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

// True only for an end entry whose node is already done or in error in the given state. A node
// absent from the state gives false, so its end still reaches the state engine.
bool NodeEnded(const storage::ProcessState& st, const storage::ProcessLogEntry& e) {
  if (!e.ProcessNodeEnd) return false;
  auto it = st.NodeStates.find(e.ProcessNodeEnd->Node);
  return it != st.NodeStates.end() &&
         (it->second.Status == storage::ProcessNodeDone || it->second.Status == storage::ProcessNodeError);
}

}  // namespace

std::string StateText(const storage::ProcessState& st) { return storage::ToStateJSON(st); }

// The base class reads opts.Common before opts is moved into o, so daemonLog must take its logger
// from o and o must stay declared ahead of it.
Service::Service(const utils::Context& ctx, Options opts)
    : BaseService(services::NewBaseService(ctx, "core", opts.Common)),
      o(std::move(opts)),
      daemonLog(o.Common.Logger) {}

// The queue is null if Startup never created it. Closing it again after Shutdown only sets the
// same flag once more.
Service::~Service() {
  if (processLogEntries) processLogEntries->Close();
}

utils::Error Service::Startup() {
  if (Error err = BaseService::Startup()) return err;
  // Without the daemon's connection (a daemon run without NATS) nothing
  // is published.
  if (Conn) {
    // Created before the replay below, because the replay already publishes events through it.
    coreEvents = std::make_shared<api::CoreEventsHandler>(Ctx, Conn, nullptr);
    coreEvents->SetEncodings({"protobuf"});
  }
  // Must exist before initProcessLogEntryHandler, which starts the thread that reads from it.
  processLogEntries = std::make_unique<BatchQueue<ProcessLogEntries>>(kQueueCapacity);
  if (Error err = initProcessLogEntryHandler()) {
    processLogEntries->Close();
    return err;
  }
  // The handlers capture a bare this, so they must be removed before the service goes away;
  // Shutdown does that.
  o.ActorStorage->SetEventHandlers([this](const vesk::Actor& a) { onActorUp(a); },
                                   [this](const vesk::Actor& a) { onActorDown(a); });
  o.ProcessStorage->SetEventHandlers(
      [this](const storage::Process& p, vesk::Process_Status from, vesk::Process_Status to) {
        onProcessStatusChange(p, from, to);
      });
  o.ProcessStorage->SetProcessLogEntryHandler(
      [this](const std::vector<storage::ProcessLogEntry>& entries) { processLogEntryHandler(entries); });
  // The envelope storage is the one storage that may be absent here; the actor and process
  // storages are used unchecked.
  if (o.EnvelopeStorage) {
    o.EnvelopeStorage->SetEventHandler(
        [this](const api::UUID& id, storage::EnvelopeStorageReceptionStatus s, bool newData) {
          onEnvelope(id, s, newData);
        });
  }
  // Set only once every handler is in place, so a Shutdown after a failed Startup leaves the
  // storages alone.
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
  // Closing after the handlers are removed lets the consumer drain what is queued and then end, as
  // PopAll returns an empty group only when the queue is closed and empty.
  if (processLogEntries) processLogEntries->Close();
  return BaseService::Shutdown();
}

utils::Error Service::initProcessLogEntryHandler() {
  try {
    // Each entry is a batch of its own, as its publications always were;
    // many of them go in one transaction.
    auto entries = o.ProcessStorage->GetUnprocessedProcessLogEntries(Ctx);
    // Works in slices of kReplayGroup: 250 entries give the ranges 0-99, 100-199 and 200-249, each
    // applied and published before the next. If a later slice throws, the earlier ones stay
    // applied.
    for (size_t from = 0; from < entries.size(); from += kReplayGroup) {
      std::vector<ProcessLogEntries> group;
      for (size_t i = from; i < std::min(entries.size(), from + kReplayGroup); ++i) {
        group.push_back({entries[i].ProcessID, {entries[i]}});
      }
      for (const auto& r : applyGroup(group)) publish(r);
    }
  } catch (...) {
    return Error::Wrap("could not apply the unprocessed process log entries",
                       utils::ErrorFromException(std::current_exception()));
  }
  // Started after the replay, so older entries are applied before queued ones and applyGroup never
  // runs on two threads at once from here.
  Go("core-consumer", [this] { consume(); });
  return Error();
}

// Runs on the storage caller's thread and may block there while the queue is full. The batch takes
// its process ID from the first entry, so all entries must belong to one process.
void Service::processLogEntryHandler(const std::vector<storage::ProcessLogEntry>& entries) {
  if (entries.empty() || !processLogEntries) return;
  ProcessLogEntries batch{entries.front().ProcessID, entries};
  // The batch holds a copy of the entries, so the warning can still read them after the move.
  if (!processLogEntries->Push(std::move(batch))) {
    Log.Warn()
        .Str("process-id", entries.front().ProcessID.String())
        .Msg("core service is closed; the entries are applied at the next start");
  }
}

void Service::consume() {
  for (;;) {
    // Empties the whole queue in one go, which also wakes every Push that waits for room.
    std::vector<ProcessLogEntries> group = processLogEntries->PopAll();
    if (group.empty()) return;
    // After giving up, batches are only taken off the queue so that no
    // storage call waits on a full queue while the daemon stops.
    if (gaveUp) continue;
    if (!applyWithRetry(group)) gaveUp = true;
  }
}

// The group must not be empty, since its first process ID labels the log lines. Any exception
// counts as a failed attempt, and the whole group is tried again.
bool Service::applyWithRetry(const std::vector<ProcessLogEntries>& group) {
  using Clock = std::chrono::steady_clock;
  const auto first = Clock::now();
  const std::string processID = group.front().processID.String();
  for (;;) {
    Error err;
    try {
      // A commit reported failed may have gone through: the storage leaves
      // out what it marked applied, so nothing is applied twice.
      for (const auto& r : applyGroup(group)) publish(r);
      return true;
    } catch (...) {
      err = utils::ErrorFromException(std::current_exception());
    }
    // Checked only after a failed attempt, so an attempt is never cut short. With a 30 s limit, a
    // failure at 29.5 s is retried and one at 30.5 s ends the retries.
    const bool over = Clock::now() - first >= o.RetryLimit;
    daemonLog.Error()
        .Err(err)
        .Str("process-id", processID)
        .Int("batches", static_cast<int64_t>(group.size()))
        .Msg(over ? "could not apply process log entries; giving up" : "could not apply process log entries; retrying");
    if (over) {
      if (o.Fatal) o.Fatal(Error::Wrap("core service cannot apply process log entries", err));
      return false;
    }
    // The shut-down time-out cancels the context: stop waiting then.
    if (Ctx.WaitFor(o.RetryDelay)) {
      daemonLog.Error().Str("process-id", processID).Msg("core service stopped while retrying");
      return false;
    }
  }
}

std::vector<UpdateResult> Service::applyGroup(const std::vector<ProcessLogEntries>& batches) {
  std::vector<storage::ProcessLogEntry> all;
  // Lets the entries that the storage hands back per process be traced to the batch they came
  // from. An ID seen twice keeps its first batch.
  std::map<std::string, size_t> batchOf;  // entry ID -> its batch
  for (size_t b = 0; b < batches.size(); ++b) {
    for (const auto& e : batches[b].logentries) {
      all.push_back(e);
      batchOf.emplace(e.ID, b);
    }
  }
  std::vector<UpdateResult> results;
  std::vector<Failure> failures;
  std::set<api::UUID> given;
  // Starts from blank results on each call, so if the storage ran the callback again, nothing from
  // the earlier run would be counted twice.
  auto apply = [&](std::vector<storage::PendingEntries>& pending) {
    results.assign(batches.size(), UpdateResult{});
    failures.clear();
    given.clear();
    for (auto& pe : pending) {
      given.insert(pe.process.ID);
      applyProcess(pe, batchOf, results, failures);
    }
  };
  // Thrown rather than returned, so that the retry loop and the replay handle it in their catch
  // blocks.
  if (Error err = o.ProcessStorage->ApplyLogEntries(Ctx, all, apply)) throw utils::Exception(err);
  std::set<api::UUID> missing;
  for (const auto& b : batches) {
    // The second set makes a process with several batches appear once in the log.
    if (!given.count(b.processID) && missing.insert(b.processID).second) {
      daemonLog.Info()
          .Str("process-id", b.processID.String())
          .Msg("process log entries applied meanwhile, or their process is gone");
    }
  }
  // Only a recorded failure is logged to its process.
  for (const auto& f : failures) logFailure(f);
  // If the callback never ran, results is still empty; this gives one blank result per batch, so
  // callers can rely on the size.
  results.resize(batches.size());
  return results;
}

void Service::applyProcess(storage::PendingEntries& pe, const std::map<std::string, size_t>& batchOf,
                           std::vector<UpdateResult>& results, std::vector<Failure>& failures) {
  const api::UUID& processID = pe.process.ID;
  // Looked up before the state is moved out, so that a process left alone for want of a pipeline
  // keeps pe.state intact.
  auto pipeline = o.PipelineManager->GetPipeline(Ctx, pe.process.PipelineID);
  if (!pipeline) {
    daemonLog.Error().Str("pipeline-id", pe.process.PipelineID.String()).Msg("Process linked to unknown pipeline");
    pe.leave = true;
    return;
  }
  storage::ProcessState state = std::move(pe.state);
  // Walks the entries in runs of the same batch. If a process has entries e1 and e2 from batch 0
  // and e4 from batch 2, the runs are [0,2) and [2,3), and their events go to results[0] and
  // results[2]. Every entry ID must be in batchOf, or at() throws.
  for (size_t from = 0; from < pe.entries.size();) {
    // The entries of one batch give its events, as if it were applied alone.
    const size_t batch = batchOf.at(pe.entries[from].ID);
    size_t to = from;
    while (to < pe.entries.size() && batchOf.at(pe.entries[to].ID) == batch) ++to;
    UpdateResult r;
    // Taken once per batch, not per entry: a node that becomes ready and ends within the same
    // batch gives no ready event.
    const auto readyBefore = ReadyNodes(state);
    bool failed = false;
    for (size_t i = from; i < to && !failed; ++i) {
      const auto& entry = pe.entries[i];
      // Tested against the running state, so a first end earlier in this same batch also counts.
      // The skipped entry is not marked in error.
      if (NodeEnded(state, entry)) {
        // A second end of one job (runner and actor, or a retry) must not
        // turn a finished node, or process, to ERROR.
        daemonLog.Warn()
            .Str("process-id", processID.String())
            .Str("node", entry.ProcessNodeEnd->Node.String())
            .Str("process-log-entry-id", entry.ID)
            .Msg("node already ended; this end is ignored");
        continue;
      }
      auto next = process::NextState(pipeline.get(), state, entry, Log);
      if (next.Err) {
        // The failure step: the process is saved ERROR with the state it
        // had, the rest of the batch marked in error.
        const std::string message = "Could not compute next state: " + next.Err.message();
        daemonLog.Error().Str("process-id", processID.String()).Msg(message);
        const vesk::Process_Status was = state.Status;
        state.Status = vesk::Process_Status_ERROR;
        state.StatusReason = message;
        // If the second of three entries fails, indexes 1 and 2 of the run are marked, while the
        // first entry's effect stays in the state. Later batches of the process are still run,
        // from the ERROR state.
        for (size_t j = i; j < to; ++j) pe.inError.push_back(j);
        // Drops the changes collected from the batch's earlier entries, so a failed batch
        // publishes at most its change to ERROR.
        r = UpdateResult{};
        // Published once saved, so that the director, the emitter and the
        // post-mortem list learn of the failure.
        if (was != vesk::Process_Status_ERROR) r.StatusChanges.push_back({pe.process, was, state.Status, state});
        failures.push_back({processID, message});
        failed = true;
        break;
      }
      const vesk::Process_Status was = state.Status;
      state = std::move(next.State);
      if (state.Status != was) r.StatusChanges.push_back({pe.process, was, state.Status, state});
    }
    if (!failed) {
      for (const auto& node : ReadyNodes(state)) {
        if (!readyBefore.count(node)) r.NodesReady.push_back({processID, node});
      }
    }
    // Appended, not assigned, so a batch whose entries come in more than one run keeps the events
    // of each.
    UpdateResult& out = results[batch];
    out.NodesReady.insert(out.NodesReady.end(), r.NodesReady.begin(), r.NodesReady.end());
    out.StatusChanges.insert(out.StatusChanges.end(), r.StatusChanges.begin(), r.StatusChanges.end());
    from = to;
  }
  // Also reached after a failure, which is how the ERROR status and its reason get back to the
  // storage.
  pe.state = std::move(state);
}

// Called after the transaction. Exceptions are caught here because one that escaped would leave
// applyGroup before it returns its results, and the events of the applied group would go
// unpublished.
void Service::logFailure(const Failure& f) {
  vesk::LogEntry le;
  le.set_processid(f.processID.ToBytes());
  auto* m = le.mutable_message();
  const utils::Time now = utils::Time::Now();
  m->mutable_time()->set_seconds(now.Unix());
  m->mutable_time()->set_nanos(now.Nanosecond());
  m->set_level(vesk::LogLevel::ERROR);
  m->set_text(f.message);
  try {
    o.LogStorage->Log(Ctx, le);
  } catch (const std::exception& e) {
    daemonLog.Error().Str("error", e.what()).Str("process-id", f.processID.String()).Msg("could not log the failure");
  }
}

void Service::publish(const UpdateResult& r) {
  for (const auto& n : r.NodesReady) onNodesReady(n);
  for (const auto& c : r.StatusChanges) publishStatus(c);
}

// The event's state field stays unset when the change carries no state. A failed publish is only
// logged, so it does not cause the group to be applied again.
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
  if (c.state) p->set_state(StateText(*c.state));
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

// Copies just the ID, name, kind and roles into the event; name is both the event's name and part
// of the error text.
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
  publishStatus({process, from, to, std::nullopt});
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
