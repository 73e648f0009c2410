/*
 * Creates, finds, replays and purges processes, and works out which actors get an envelope that a
 * process emits. Manager turns a stored record into a Process handle, which carries the pipeline
 * and shared pointers to the storages and then acts by itself. A handle starts unbound unless its
 * record names a pipeline; MatchPipeline binds it, and GetTargets fails before that. Status,
 * response and post-mortem state are read from the storage on each call, while the pipeline and
 * source output are held in the handle. Expected failures come back as errors; those raised by a
 * storage mostly pass through as exceptions.
 */
#include "process/process.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "client/api/enum_text.h"
#include "client/api/vesk.pb.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"

namespace vesk::process {

namespace {

// The emitter's ID as the bus schema converts it: 16 bytes, or none for nil.
utils::Result<api::UUID> ActorID(const vesk::Actor& a) { return api::UUIDFromBytes(a.id()); }

vesk::EnvelopeTarget Target(const vesk::Actor& actor, const storage::NodeInputRef& to) {
  vesk::EnvelopeTarget t;
  t.set_actorid(actor.id());
  t.set_nodeid(to.NodeID);
  t.set_input(to.Input);
  return t;
}

// A failure has no targets and is never a response.
storage::ComputedTargets Failed(std::string text) { return {{}, false, utils::Error::New(std::move(text))}; }

// Decides when post-mortem state may be read or set; a paused process does not count as ended.
bool Ended(vesk::Process_Status s) { return s == vesk::Process_Status_DONE || s == vesk::Process_Status_ERROR; }

}  // namespace

// ---- Process --------------------------------------------------------------

vesk::Process_Status Process::GetStatus(const utils::Context& ctx) const {
  return processStorage_->GetState(ctx, ID).Status;
}

utils::Error Process::Pause(const utils::Context& ctx) const {
  return processStorage_->SetStatus(ctx, ID, vesk::Process_Status_PAUSED, "");
}

utils::Error Process::Resume(const utils::Context& ctx) const {
  return processStorage_->SetStatus(ctx, ID, vesk::Process_Status_RUNNING, "");
}

// Ends the process as an error. A reason of "timeout" is stored as "Canceled: timeout".
utils::Error Process::Cancel(const utils::Context& ctx, const std::string& reason) const {
  return processStorage_->SetStatus(ctx, ID, vesk::Process_Status_ERROR, "Canceled: " + reason);
}

// Binds the process to the pipeline found for its trigger emitter, the output and the event types.
// An unknown emitter, no match or a bad pipeline ID puts the process in ERROR and returns an
// error. With `record` false only this handle is bound and the storage is not told.
utils::Error Process::MatchPipeline(const utils::Context& ctx, const std::string& output,
                                    const std::vector<std::string>& event_types, bool record) {
  // Failures in here are logged and go no further, raised ones included, so the caller still gets
  // the reason why matching failed.
  auto set_error = [&] {
    log_.Info().Msg("MatchPipeline failed, setting status to error");
    utils::Error err;
    try {
      err = processStorage_->SetStatus(ctx, ID, vesk::Process_Status_ERROR, "No matching pipeline");
    } catch (...) {
      err = utils::ErrorFromException(std::current_exception());
    }
    if (err) log_.Error().Err(err).Msg("Error setting process status");
  };
  // Kept because both members are assigned before the write to the storage, which may throw.
  const PipelinePtr unbound = Pipeline;
  const storage::NodeOutputRef unboundRef = SourceRef;
  try {
    auto emitter = actors_->Get(ctx, TriggerEmitterID);
    if (!emitter) {
      set_error();
      return utils::Error::New("invalid actor");
    }
    auto found = graphManager_->LookupPipeline(ctx, *emitter, output, event_types);
    if (!found.Found || !found.Pipeline) {
      set_error();
      return utils::Error::New("no matching pipeline");
    }
    // Read before anything is assigned, so a bad ID leaves the handle as it was.
    auto pid = found.Pipeline->GetIDAsUUID();
    if (!pid.ok()) {
      set_error();
      return pid.error();
    }
    Pipeline = found.Pipeline;
    SourceRef = found.Output;
    // Stores the pipeline ID and the source, from which Load can later build a bound handle again.
    if (record) processStorage_->SetPipeline(ctx, ID, *pid, SourceRef);
    return {};
  } catch (...) {
    // A raised failure (the database away) says nothing of matching: the
    // process stays unbound, so that a resend of its envelope matches it.
    Pipeline = unbound;
    SourceRef = unboundRef;
    throw;
  }
}

utils::Result<std::vector<vesk::EnvelopeTarget>> Process::GetTargets(const utils::Context& ctx,
                                                                     const storage::NodeOutputRef& ref,
                                                                     const api::UUID& envelope_id,
                                                                     bool no_record) const {
  if (!Pipeline) return utils::Error::New("pipeline-less process");
  // The storage gets the computation as a callback and runs it when it needs the targets. The
  // callback holds `this` and a reference to ctx, so it must not be kept beyond this call; `ref`
  // is copied.
  return processStorage_->GetTargets(ctx, ID, ref, envelope_id, no_record,
                                     [this, &ctx, ref] { return ResolveTargets(ctx, ref); });
}

// Follows the single edge that leaves `ref` and lists the actors of the node it reaches. With an
// edge from e to c, the output "default" of e leads to node c, and the actors of c become the
// targets. No destination, or more than one, is an error.
storage::ComputedTargets Process::ResolveTargets(const utils::Context& ctx, const storage::NodeOutputRef& ref) const {
  if (!Pipeline) return Failed("pipeline-less process");
  auto dests = Pipeline->GetDestinations(ref);
  if (!dests.ok()) return {{}, false, dests.error()};
  if (dests->empty()) return Failed("found no destination");
  if (dests->size() > 1) return Failed("found more than one destination");
  const storage::NodeInputRef to = dests->front();
  auto node_r = Pipeline->GetNode(to.NodeID);
  if (!node_r.ok()) return {{}, false, utils::Error::Wrap("cannot find the target node", node_r.error())};
  const storage::Node& node = **node_r;

  std::vector<vesk::Actor> actors;
  // An entry that reads as a UUID names the actor by ID, any other by name.
  auto add_named = [&](const std::string& entry) -> utils::Error {
    api::UUID id = api::MaybeUUIDFromString(entry);
    std::optional<vesk::Actor> a;
    std::string shown;
    // A zero ID means that the entry did not read as a UUID, so "cs" is looked up by name.
    if (!id.IsZero()) {
      a = actors_->Get(ctx, id);
      shown = id.String();
    } else {
      a = actors_->GetByName(ctx, entry);
      shown = entry;
    }
    if (!a) return utils::Error::New("no such actor: " + shown);
    actors.push_back(std::move(*a));
    return {};
  };

  switch (node.Type) {
    case storage::ConsumerNode:
      // A consumer node names its actors either by role or one by one; both at once is refused.
      if (!node.Roles.empty() && !node.Actors.empty()) {
        return Failed(fmt::format("consumer {} node has both roles and actors defined", node.ID));
      }
      if (!node.Roles.empty()) {
        // Roles work only as a broadcast to exactly one role: each consumer the storage lists for
        // it becomes a target.
        if (node.Roles.size() != 1 || !node.RoleBroadcast) return Failed("not implemented");
        actors = actors_->ListRole(ctx, vesk::Actor_Kind_CONSUMER, node.Roles.front());
      } else if (node.Actors.empty()) {
        return Failed("not implemented");
      } else {
        for (const auto& entry : node.Actors) {
          // One unknown entry fails the whole resolution, so an envelope is never sent to only a
          // part of the listed actors.
          if (auto err = add_named(entry)) return {{}, false, err};
        }
      }
      break;
    case storage::WorkerNode:
      if (node.RoleBroadcast || !node.Roles.empty()) {
        return Failed("Worker graph nodes supports only Actors, not roles");
      }
      // Actors given by ID come first in the targets, followed by those in Actors.
      for (const auto& id : node.ActorIDs) {
        auto a = actors_->Get(ctx, id);
        if (!a) return Failed("no such actor: " + id.String());
        actors.push_back(std::move(*a));
      }
      for (const auto& entry : node.Actors) {
        if (auto err = add_named(entry)) return {{}, false, err};
      }
      break;
    case storage::RequestorNode: {
      // The requestor is the actor whose envelope started the process, so the node needs no actor
      // list of its own.
      auto a = actors_->Get(ctx, TriggerEmitterID);
      if (!a) return Failed("The requestor disappeared during process. Please report");
      actors.push_back(std::move(*a));
      break;
    }
    // These nodes add no actor and so end in the error below.
    case storage::EmitterNode:
    default:
      break;
  }
  // Also reached when a role has no consumer at present, since an empty list is not an error up to
  // here.
  if (actors.empty()) return Failed("no target actor found");

  storage::ComputedTargets out;
  out.Targets.reserve(actors.size());
  // All targets share the node and input of the one destination and differ only in the actor.
  for (const auto& a : actors) out.Targets.push_back(Target(a, to));
  // Only the input "response" of a requestor node makes a response; any other input of that node
  // is an ordinary delivery.
  out.IsResponse = node.Type == storage::RequestorNode && to.Input == "response";
  return out;
}

utils::Error Process::UpdateReceiveStatus(const utils::Context& ctx, const api::UUID& envelope_id,
                                          const api::UUID& source_actor, const storage::NodeOutputRef& ref,
                                          storage::ReceptionStatus status) const {
  // A reception is identified by process, envelope, source actor and output together, so one
  // envelope sent from two outputs has two of them.
  return processStorage_->UpdateReceiveStatus(ctx, storage::Reception{ID, envelope_id, source_actor, ref}, status);
}

utils::Result<bool> Process::UpdateReceiveStatusOnce(const utils::Context& ctx, const api::UUID& envelope_id,
                                                     const api::UUID& source_actor, const storage::NodeOutputRef& ref,
                                                     storage::ReceptionStatus status) const {
  return processStorage_->UpdateReceiveStatusOnce(ctx, storage::Reception{ID, envelope_id, source_actor, ref}, status);
}

// Returns nothing: an error, returned or raised, goes to the caller's logger, so a failed update
// cannot interrupt the caller.
void Process::ActorProcessingEnd(const utils::Context& ctx, const api::UUID& actor_id, const std::string& node_id,
                                 vesk::ActorProcessingState_Status status, const logger::BaseLogger& log) const {
  utils::Error err;
  try {
    err = processStorage_->ProcessNodeEnd(ctx, ID, storage::ProcessNode{actor_id, node_id}, status);
  } catch (...) {
    err = utils::ErrorFromException(std::current_exception());
  }
  if (err) log.Error().Err(err).Msg("Error calling ProcessNodeEnd");
}

api::UUID Process::GetResponse(const utils::Context& ctx) const {
  return processStorage_->GetState(ctx, ID).ResponseEnvelopeID;
}

utils::Result<storage::PostMortemState> Process::GetPostMortemState(const utils::Context& ctx) const {
  auto status = GetStatus(ctx);
  // Only DONE and ERROR pass; for a RUNNING process the error names the current status.
  if (!Ended(status)) {
    return utils::Error::New(fmt::format(
        "cannot get postmortem state on a non-ended process. Current status is '{}'", api::String(status)));
  }
  return processStorage_->GetPostMortemState(ctx, ID);
}

utils::Error Process::SetPostMortemState(const utils::Context& ctx, const storage::PostMortemState& state) const {
  auto status = GetStatus(ctx);
  // Same condition as for reading, checked before anything is written.
  if (!Ended(status)) {
    return utils::Error::New(fmt::format(
        "cannot set postmortem state on a non-ended process. Current status is '{}'", api::String(status)));
  }
  processStorage_->SetPostMortemState(ctx, ID, state);
  return {};
}

// ---- Manager --------------------------------------------------------------

Manager::Manager(std::shared_ptr<PipelineSource> pipelines, std::shared_ptr<storage::ActorStorage> actors,
                 std::shared_ptr<storage::ProcessStorage> processes, const logger::BaseLogger& log)
    : pipelines_(std::move(pipelines)),
      actors_(std::move(actors)),
      processes_(std::move(processes)),
      log_(log.With().Str("component", "process").Str("class", "process.Manager").Logger()) {}

// Builds a handle from a stored record. A zero pipeline ID gives an unbound process, while an ID
// the source does not know is an error, so a handle is never returned without the pipeline its
// record names.
utils::Result<Process> Manager::Load(const utils::Context& ctx, const storage::Process& record) const {
  Process p;
  if (!record.PipelineID.IsZero()) {
    p.Pipeline = pipelines_->GetPipeline(ctx, record.PipelineID);
    if (!p.Pipeline) return utils::Error::New("no such pipeline: " + record.PipelineID.String());
  }
  p.ID = record.ID;
  p.CreatedAt = record.CreatedAt;
  p.GroupID = record.GroupID;
  p.ReplayOf = record.ReplayOf;
  p.TriggerEmitterID = record.TriggerEmitterID;
  p.TriggerEnvelopeID = record.TriggerEnvelopeID;
  p.SourceRef = record.SourceOutput;
  // The handle shares ownership of the storages and the pipeline source, so it stays usable after
  // the manager is gone.
  p.actors_ = actors_;
  p.processStorage_ = processes_;
  p.graphManager_ = pipelines_;
  p.log_ = log_;
  return p;
}

utils::Result<Process> Manager::LookupOrCreate(const utils::Context& ctx, const vesk::Actor& emitter,
                                               const std::string& output, const api::UUID& envelope_id) const {
  return lookupOrCreate(ctx, emitter, output, envelope_id, true);
}

// Leaves out the lookup, for a caller that expects a new trigger. If a process for it exists after
// all, CreateProcess reports its ID and that process is returned.
utils::Result<Process> Manager::CreateForTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                                 const std::string& output, const api::UUID& envelope_id) const {
  return lookupOrCreate(ctx, emitter, output, envelope_id, false);
}

utils::Result<Process> Manager::lookupOrCreate(const utils::Context& ctx, const vesk::Actor& emitter,
                                               const std::string& output, const api::UUID& envelope_id,
                                               bool look) const {
  // Checked first, so an emitter with a malformed ID never reaches the storage.
  auto emitter_id = ActorID(emitter);
  if (!emitter_id.ok()) return emitter_id.error();
  std::optional<storage::Process> found;
  if (look) found = processes_->GetProcessByTrigger(ctx, emitter, envelope_id);
  storage::Process record;
  if (found) {
    record = std::move(*found);
  } else {
    // The ID is chosen here so that it can be compared with the one CreateProcess returns; a
    // difference means that another process already holds the trigger.
    auto made = api::UUIDV4();
    if (!made.ok()) return made.error();
    record.ID = *made;
    record.TriggerEmitterID = *emitter_id;
    record.TriggerEnvelopeID = envelope_id;
    // Only the output name is known yet; the node is filled in when a pipeline is matched.
    record.SourceOutput.Output = output;
    // The storage gives the ID of the process that a concurrent caller
    // created first for the same trigger, so both get one process.
    auto id = processes_->CreateProcess(ctx, record);
    if (!id.ok()) return id.error();
    if (*id != record.ID) {
      // That process may have been matched meanwhile: the handle is built
      // from it as stored, not from the record this call made.
      auto stored = processes_->GetProcess(ctx, *id);
      if (!stored) return utils::Error::New("no such process: " + id->String());
      record = std::move(*stored);
    }
  }
  return Load(ctx, record);
}

vesk::Process_Status Manager::GetEmitterEnvelopeStatus(const utils::Context& ctx, const vesk::Actor& emitter,
                                                       const api::UUID& envelope_id) const {
  auto found = processes_->GetProcessByTrigger(ctx, emitter, envelope_id);
  // An unknown trigger is not an error here and creates no process.
  if (!found) return vesk::Process_Status_NOSTATUS;
  return processes_->GetState(ctx, found->ID).Status;
}

// Fails for an unknown process and also, through Load, when its pipeline can no longer be found.
utils::Result<Process> Manager::Get(const utils::Context& ctx, const api::UUID& id) const {
  auto found = processes_->GetProcess(ctx, id);
  if (!found) return utils::Error::New("no such process: " + id.String());
  return Load(ctx, *found);
}

// Unlike LookupOrCreate this never creates a process; an unknown trigger is an error.
utils::Result<Process> Manager::GetByTrigger(const utils::Context& ctx, const vesk::Actor& emitter,
                                             const api::UUID& envelope_id) const {
  auto emitter_id = ActorID(emitter);
  if (!emitter_id.ok()) return emitter_id.error();
  auto found = processes_->GetProcessByTrigger(ctx, emitter, envelope_id);
  if (!found) {
    return utils::Error::New(
        fmt::format("no process for trigger ({}, {})", emitter_id->String(), envelope_id.String()));
  }
  return Load(ctx, *found);
}

// Starts a new process on the trigger envelope of an old one. An error before the new process is
// loaded comes back without a process; a later one comes with it, because the record exists by
// then and the caller may need its ID.
ReplayResult Manager::Replay(const utils::Context& ctx, const Process& old, storage::EnvelopeStorage& envelopes,
                             bool match_again) const {
  auto status = envelopes.ReceptionStatus(ctx, old.TriggerEnvelopeID);
  if (!status.ok()) return {std::nullopt, status.error()};
  // Only an envelope that has arrived in full can be replayed, since no sender will supply the
  // rest.
  if (*status != storage::EnvelopeStorageReceptionComplete) {
    return {std::nullopt, utils::Error::New(fmt::format("trigger envelope is not complete (state is: {})",
                                                        storage::String(*status)))};
  }
  auto types = envelopes.GetEventTypes(ctx, old.TriggerEnvelopeID);
  if (!types) return {std::nullopt, utils::Error::New("Envelope must exist")};
  // An unbound process has no pipeline to copy, so matching is forced and the dereference below is
  // never reached with null.
  if (!old.Pipeline) match_again = true;

  storage::Process record;
  // The group stays that of the first process. If B replays A and C replays B, both have group A,
  // while C has B as ReplayOf.
  record.GroupID = old.GroupID.IsZero() ? old.ID : old.GroupID;
  record.ReplayOf = old.ID;
  record.TriggerEmitterID = old.TriggerEmitterID;
  record.TriggerEnvelopeID = old.TriggerEnvelopeID;
  if (!match_again) {
    auto pid = old.Pipeline->GetIDAsUUID();
    if (!pid.ok()) return {std::nullopt, pid.error()};
    record.PipelineID = *pid;
    // With the pipeline and source copied, the replay enters the graph where the old process did,
    // even if another pipeline would match today.
    record.SourceOutput = old.SourceRef;
  }
  auto id = processes_->CreateProcess(ctx, record);
  if (!id.ok()) return {std::nullopt, id.error()};
  // The ID comes from the storage here, so it has to be set before Load copies the record into the
  // handle.
  record.ID = *id;
  auto loaded = Load(ctx, record);
  if (!loaded.ok()) return {std::nullopt, loaded.error()};
  Process p = std::move(*loaded);

  if (match_again) {
    // Matches on the old output name and the event types of the stored envelope. A failed match
    // returns the process along with the error.
    if (auto err = p.MatchPipeline(ctx, old.SourceRef.Output, *types)) return {std::move(p), err};
  }
  // Called with no_record false so that the emission is recorded; the reception below refers to
  // the same process, envelope and output.
  auto targets = p.GetTargets(ctx, p.SourceRef, p.TriggerEnvelopeID, false);
  if (!targets.ok()) return {std::move(p), targets.error()};
  // The envelope is already stored in full, so its reception is marked done at once instead of
  // waiting for fragments.
  if (auto err = processes_->UpdateReceiveStatus(
          ctx, storage::Reception{p.ID, p.TriggerEnvelopeID, old.TriggerEmitterID, p.SourceRef},
          storage::ReceptionDone)) {
    return {std::move(p), err};
  }
  return {std::move(p), {}};
}

utils::Result<std::vector<Process>> Manager::ListPostMortem(const utils::Context& ctx, vesk::LogLevel level,
                                                            const std::vector<vesk::PMProcess_Status>& statuses) const {
  std::vector<Process> out;
  for (const auto& record : processes_->QueryPostMortem(ctx, level, statuses)) {
    // One record whose pipeline is missing fails the whole list; no partial result is returned.
    auto p = Load(ctx, record);
    if (!p.ok()) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

utils::Error Manager::Purge(const utils::Context& ctx, const api::UUID& id) const {
  auto purged = processes_->PurgeProcess(ctx, {id});
  if (!purged.ok()) return purged.error();
  // The storage returns the IDs it purged. Anything but exactly one means that this process was
  // unknown or has not ended.
  if (purged->size() != 1) return utils::Error::New("no terminated process with this id");
  return {};
}

utils::Result<std::vector<api::UUID>> Manager::PurgeMany(const utils::Context& ctx,
                                                         const std::vector<api::UUID>& ids) const {
  // Hands back the storage's list as it is, without comparing it with `ids`, so the caller has to
  // check which ones were purged.
  return processes_->PurgeProcess(ctx, ids);
}

}  // namespace vesk::process
