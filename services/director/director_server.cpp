#include "services/director/director_server.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "client/api/enum_text.h"
#include "client/api/records.h"
#include "process/attempts.h"
#include "process/process.h"
#include "storage/envelope_storage.h"
#include "storage/job_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::services::director {

namespace {

using utils::Error;

bool IsEnd(vesk::ActorProcessingState_Status status) {
  return status == vesk::ActorProcessingState_Status_SUCCESS || status == vesk::ActorProcessingState_Status_ERROR;
}

// The process is only looked up, not loaded with its pipeline: the end of
// a job whose pipeline is gone must still be recorded.
Error CheckProcess(const utils::Context& ctx, storage::ProcessStorage& processes, const api::UUID& id) {
  if (!processes.GetProcess(ctx, id)) return Error::New("no such process: " + id.String());
  return {};
}

// Only the actor given a node's job may end that node or write into its
// process's log.
Error CheckJob(const utils::Context& ctx, storage::JobStorage& jobs, const storage::JobID& id,
               std::optional<storage::JobState>* state = nullptr) {
  auto found = jobs.FindState(ctx, id);
  if (!found) return Error::New("no such job: " + id.String());
  if (state) *state = std::move(found);
  return {};
}

// Closes the cursor on every way out; a failing close must not hide the
// method's own outcome.
class CursorCloser {
 public:
  explicit CursorCloser(storage::JobList& l) : l_(l) {}
  ~CursorCloser() {
    try {
      l_.Close();
    } catch (...) {
    }
  }

 private:
  storage::JobList& l_;
};

}  // namespace

DirectorServer::DirectorServer(ServerDeps deps) : deps_(std::move(deps)) {}

utils::Error DirectorServer::checkEnd(const utils::Context& ctx, const std::string& actorID,
                                      const vesk::ActorProcessingState& request, storage::JobID* id) {
  auto actor = api::UUIDFromString(actorID);
  if (!actor.ok()) return actor.error();

  // Raises "Invalid UUID" for a wrong length.
  const api::UUID processID = request.has_context() ? api::GetProcessIDAsUUID(request.context()) : api::UUID();
  if (Error err = CheckProcess(ctx, deps_.ProcessManager->processStorage(), processID)) return err;

  if (!IsEnd(request.status())) {
    return Error::New("invalid status: " + vesk::ActorProcessingState_Status_Name(request.status()));
  }

  *id = storage::JobID{processID, storage::ProcessNode{*actor, request.context().nodeid()}};
  return {};
}

void DirectorServer::logEndDropped(const storage::JobID& id, vesk::ActorProcessingState_Status stored,
                                   vesk::ActorProcessingState_Status end) {
  // The actor's own end came first (before its call's reply): it stands.
  deps_.Log.Info()
      .Str("job-id", id.String())
      .Str("status", api::String(stored))
      .Str("end", api::String(end))
      .Msg("job ended by its actor already, the run's end is dropped");
}

void DirectorServer::logMessages(const utils::Context& ctx, const storage::JobID& id,
                                 const vesk::ActorProcessingState& request) {
  for (const auto& m : request.messages()) {
    vesk::LogEntry entry;
    entry.set_actorid(id.Node.ActorID.ToBytes());
    entry.set_nodeid(id.Node.NodeID);
    entry.set_processid(id.ProcessID.ToBytes());
    *entry.mutable_message() = m;
    deps_.LogStorage->Log(ctx, entry);
  }
}

void DirectorServer::endNode(const utils::Context& ctx, const storage::JobID& id,
                             vesk::ActorProcessingState_Status status) {
  // Recorded here rather than through the process's own end, which only
  // logs a failure: the actor must learn that its end was not recorded.
  Error err;
  try {
    err = deps_.ProcessManager->processStorage().ProcessNodeEnd(ctx, id.ProcessID, id.Node, status);
  } catch (...) {
    err = utils::ErrorFromException(std::current_exception());
  }
  if (err) {
    deps_.Log.Error().Err(err).Str("process-id", id.ProcessID.String()).Msg("Error calling ProcessNodeEnd");
    throw utils::Exception(err);
  }
}

utils::Error DirectorServer::ProcessingEnd(const utils::Context& ctx, const std::string& actorID,
                                           const vesk::ActorProcessingState& request) {
  storage::JobID id;
  std::optional<storage::JobState> state;
  if (Error err = checkEnd(ctx, actorID, request, &id)) return err;
  if (Error err = CheckJob(ctx, *deps_.JobStorage, id, &state)) return err;

  // An actor retrying its end is answered as the first time.
  if (IsEnd(state->Status)) {
    if (state->Status == request.status()) return {};
    return Error::New(fmt::format("job {} has ended already: {}", id.String(), api::String(state->Status)));
  }
  if (state->Status == vesk::ActorProcessingState_Status_PENDING && state->FirstAttempt.IsZero()) {
    return Error::New(fmt::format("job {} is PENDING: it was never offered to its actor", id.String()));
  }

  // A failure on an input given up for a later one (its producer's job ran
  // again) is not the end of a job the runner still runs or gives again: it
  // runs again on the new one. A detached job has no runner: its end stands.
  if (request.status() == vesk::ActorProcessingState_Status_ERROR && !state->Detached &&
      InputGivenUp(ctx, deps_.ProcessManager->processStorage(), id.ProcessID, state->EnvelopeIDs)) {
    deps_.Log.Info().Str("job-id", id.String()).Msg("end dropped: the job failed on an input given up for a later one");
    return {};
  }

  logMessages(ctx, id, request);
  endNode(ctx, id, request.status());
  // The rest of the stored job (envelopes, attempts) stays as the runner
  // left it.
  state->Detached = true;
  state->Status = request.status();
  deps_.JobStorage->SetState(ctx, id, *state);
  return {};
}

utils::Error DirectorServer::RunEnd(const utils::Context& ctx, const std::string& actorID,
                                    const vesk::ActorProcessingState& request, const storage::JobState* job,
                                    bool* saved) {
  storage::JobID id;
  if (Error err = checkEnd(ctx, actorID, request, &id)) return err;
  // Messages are logged before the node end: an end with messages reads
  // the job, logs them, ends the node and leaves the save to the runner.
  if (job && request.messages().empty()) {
    auto stored = vesk::ActorProcessingState_Status_PENDING;
    utils::Result<bool> ended = false;
    try {
      ended = deps_.ProcessManager->processStorage().EndJobNode(ctx, *deps_.JobStorage, id, *job, request.status(),
                                                                &stored);
    } catch (...) {
      // Raised, as by endNode: the runner tries again until it is recorded.
      deps_.Log.Error()
          .Err(utils::ErrorFromException(std::current_exception()))
          .Str("process-id", id.ProcessID.String())
          .Msg("Error calling ProcessNodeEnd");
      throw;
    }
    if (!ended.ok()) return ended.error();
    if (!*ended) {
      logEndDropped(id, stored, request.status());
      return {};
    }
    if (saved) *saved = true;
    return {};
  }
  std::optional<storage::JobState> state;
  if (Error err = CheckJob(ctx, *deps_.JobStorage, id, &state)) return err;
  if (IsEnd(state->Status)) {
    logEndDropped(id, state->Status, request.status());
    return {};
  }
  logMessages(ctx, id, request);
  endNode(ctx, id, request.status());
  return {};
}

utils::Error DirectorServer::Log(const utils::Context& ctx, const std::string& actorID,
                                 const vesk::ActorLogRequest& request) {
  auto actor = api::UUIDFromString(actorID);
  if (!actor.ok()) return actor.error();

  // Each raises "Invalid UUID" for a wrong length.
  const api::UUID envelopeID = api::MustUUIDFromBytes(request.envelopeid());
  const api::UUID processID = request.has_context() ? api::GetProcessIDAsUUID(request.context()) : api::UUID();
  const std::string& nodeID = request.context().nodeid();

  if (!envelopeID.IsZero()) {
    if (Error err = CheckProcess(ctx, deps_.ProcessManager->processStorage(), processID)) return err;
  }
  if (!processID.IsZero()) {
    if (Error err = CheckJob(ctx, *deps_.JobStorage, storage::JobID{processID, storage::ProcessNode{*actor, nodeID}})) {
      return err;
    }
  }

  for (const auto& m : request.messages()) {
    deps_.Log.Info().Str("msg", m.text()).Msg("logging");
    vesk::LogEntry entry;
    entry.set_envelopeid(envelopeID.ToBytes());
    entry.set_actorid(actor->ToBytes());
    entry.set_processid(processID.ToBytes());
    entry.set_nodeid(nodeID);
    *entry.mutable_message() = m;
    deps_.LogStorage->Log(ctx, entry);
  }
  return {};
}

utils::Error DirectorServer::GetRunningActorRequestList(
    const utils::Context& ctx, const std::string& actorID,
    const std::function<void(const vesk::ActorProcessRequest&)>& send) {
  auto actor = api::UUIDFromString(actorID);
  if (!actor.ok()) return actor.error();

  // The cursor holds a connection: it is read through and closed before
  // the inputs are read, so that concurrent listings cannot take every
  // connection of the pool and then wait for one more.
  std::vector<storage::Job> jobs;
  {
    auto listed = deps_.JobStorage->ListDetachedJobByActor(ctx, *actor);
    if (!listed.ok()) return listed.error();
    std::unique_ptr<storage::JobList> cursor = std::move(listed).value();
    CursorCloser closer(*cursor);
    while (!ctx.Done() && cursor->Next()) {
      auto job = cursor->Get();
      if (!job.ok()) return job.error();
      jobs.push_back(std::move(job).value());
    }
  }

  for (const auto& job : jobs) {
    if (ctx.Done()) break;
    vesk::ActorProcessRequest req;
    req.mutable_context()->set_processid(job.ProcessID.ToBytes());
    req.mutable_context()->set_nodeid(job.Node.NodeID);
    auto inputs = LoadInputs(ctx, deps_.ProcessManager->processStorage(), *deps_.EnvelopeStorage, job, deps_.Log);
    if (!inputs.ok()) return inputs.error();
    for (auto& in : *inputs) *req.add_inputs() = std::move(in);

    if (ctx.Done()) break;
    send(req);
  }
  return ctx.Err();
}

namespace {

bool HasRepeatedName(const std::vector<storage::ProcessNodeInput>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (inputs[i].Name == inputs[j].Name) return true;
    }
  }
  return false;
}

}  // namespace

bool InputGivenUp(const utils::Context& ctx, storage::ProcessStorage& processes, const api::UUID& processID,
                  const std::vector<api::UUID>& envelopeIDs) {
  if (envelopeIDs.empty()) return false;
  const auto entries = processes.GetProcessLogEntries(ctx, processID);
  for (const auto& id : envelopeIDs) {
    if (process::SupersededByLaterAttempt(entries, id)) return true;
  }
  return false;
}

utils::Result<std::vector<vesk::ActorProcessRequest_Input>> LoadInputs(
    const utils::Context& ctx, storage::ProcessStorage& processes, storage::EnvelopeStorage& envelopes,
    const storage::JobID& job, const logger::BaseLogger& log, std::vector<api::UUID>* envelope_ids,
    const std::vector<storage::ProcessNodeInput>* known) {
  auto inputs = known ? utils::Result<std::vector<storage::ProcessNodeInput>>(*known)
                      : processes.GetInputs(ctx, job.ProcessID, job.Node);
  if (!inputs.ok()) return inputs.error();
  // An input given two envelopes: its producer's job ran again and left
  // the earlier one cut. The one given up is not read.
  if (HasRepeatedName(*inputs)) {
    const auto entries = processes.GetProcessLogEntries(ctx, job.ProcessID);
    std::erase_if(*inputs, [&](const storage::ProcessNodeInput& in) {
      return process::SupersededByLaterAttempt(entries, in.EnvelopeID);
    });
  }

  std::vector<vesk::ActorProcessRequest_Input> out;
  out.reserve(inputs->size());
  for (const auto& in : *inputs) {
    storage::ReadEnvelopeResult r =
        envelopes.ReadEnvelope(ctx, in.EnvelopeID, storage::EnvelopeReadPos::StartPos(), kFirstFragmentBudget);
    if (r.Err) {
      log.Error().Err(r.Err).Str("envelope-id", in.EnvelopeID.String()).Msg("could not read envelope");
      return Error::WithCause("could not read envelope " + in.EnvelopeID.String() + ": " + r.Err.message(), r.Err);
    }
    vesk::ActorProcessRequest_Input input;
    input.set_name(in.Name);
    if (r.Fragment) *input.mutable_envelope() = *r.Fragment;
    *input.mutable_position() = storage::EncodePosition(r.NextPos, in.EnvelopeID);
    out.push_back(std::move(input));
    if (envelope_ids) envelope_ids->push_back(in.EnvelopeID);
  }
  return out;
}

}  // namespace vesk::services::director
