/*
 * Turns process events and stored process records into envelope states for the emitter that sent
 * the triggering envelope. Core events take the push path: each becomes one state, filled part by
 * part and published. Requests arrive through a thin adapter and are answered from storage, as a
 * single state, an acknowledgement or a stream of batches. These paths share the helpers that add
 * the trigger, the response and the errors, and each state is cut to the message bound before it
 * leaves. Startup has to run before events can be published, because it creates the handler they
 * go out through.
 */
#include "services/processstate/service.h"

#include <nlohmann/json.hpp>

#include "client/api/records.h"
#include "client/api/services/client.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "process/process.h"
#include "services/processstate/trigger_reads.h"
#include "services/rpc_handler.h"
#include "storage/actor_storage.h"
#include "storage/envelope_storage.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::processstate {

using utils::Error;

namespace {

// Adapts the generated server interface to Service, which keeps the logic free of the RPC classes.
// The pointer is not owned: the Service must outlive the handler that holds this object.
class Server : public api::ProcessStateServer {
 public:
  explicit Server(Service* s) : s_(s) {}
  utils::Result<vesk::EmitterEnvelopeState> GetEnvelopeState(const utils::Context& ctx, const std::string& emitterID,
                                                              const vesk::GetEnvelopeStateRequest& request) override {
    return s_->GetEnvelopeState(ctx, emitterID, request);
  }
  utils::Error AckResult(const utils::Context& ctx, const std::string& emitterID,
                         const vesk::AckResultRequest& request) override {
    return s_->AckResult(ctx, emitterID, request);
  }
  utils::Error List(const utils::Context& ctx, const std::string& emitterID, const vesk::ProcessFilter& request,
                    const std::function<void(const vesk::EmitterEnvelopeStateList&)>& send) override {
    return s_->List(ctx, emitterID, request, send);
  }

 private:
  Service* s_;
};

void SetTime(google::protobuf::Timestamp* ts, const utils::Time& t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

// The emitter of a request, which must be stored.
utils::Result<vesk::Actor> Emitter(storage::ActorStorage& actors, const utils::Context& ctx,
                                   const std::string& emitterID) {
  auto id = api::UUIDFromString(emitterID);
  // Both failures here are returned, not raised. The caller sees a returned error as a CLIENT
  // error, while a raised one becomes a SERVER error.
  if (!id.ok()) return Error::Wrap("invalid emitterID", id.error());
  auto emitter = actors.Get(ctx, *id);
  if (!emitter) return Error::New("unknown emitter: " + id->String());
  return *emitter;
}

}  // namespace

// Anything but a JSON object with a well-formed identifier string gives no value, and publish then
// reads the process back from storage. No value therefore means "not known from the event", which
// differs from a zero identifier, for which setResponse adds nothing.
std::optional<api::UUID> ResponseIn(const std::string& stateText) {
  if (stateText.empty()) return std::nullopt;
  // With exceptions turned off, text that does not parse yields a discarded value, which the
  // is_object test below turns away.
  const auto j = nlohmann::json::parse(stateText, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("ResponseEnvelopeID");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto id = api::UUIDFromString(it->get<std::string>());
  if (!id.ok()) return std::nullopt;
  return *id;
}

void FitState(vesk::EmitterEnvelopeState& state) {
  // Swaps a fragment and its position for a bare start position. A part without a fragment is left
  // as it is, since there is little to save.
  auto leaveOut = [](vesk::EnvelopeFragmentAndPosition* fp) {
    if (!fp->has_fragment()) return;
    // Copied before the clears, which would wipe both places the identifier can come from.
    std::string envelopeID = fp->position().envelopeid();
    if (envelopeID.empty()) envelopeID = fp->fragment().id();
    fp->clear_fragment();
    fp->clear_position();
    fp->mutable_position()->set_envelopeid(std::move(envelopeID));
    fp->mutable_position()->set_start(true);
  };
  if (state.ByteSizeLong() <= kMaxStateBytes) return;
  if (state.has_response()) leaveOut(state.mutable_response());
  // The size is measured again after each removal, so no more is dropped than needed. With a
  // trigger and a response of 650 KiB each, dropping the response leaves about 650 KiB, under the
  // 700 KiB bound, and the trigger stays.
  if (state.ByteSizeLong() <= kMaxStateBytes) return;
  if (state.has_triggerenvelope()) leaveOut(state.mutable_triggerenvelope());
  while (state.errors_size() > 0 && state.ByteSizeLong() > kMaxStateBytes) state.mutable_errors()->RemoveLast();
}

// The initialisation order matters. The base reads opts.Common before opts is moved into o, and o
// is declared ahead of triggers, so the lambda can copy the envelope storage pointer out of it.
// That copy keeps the storage alive for the reads.
Service::Service(const utils::Context& ctx, Options opts)
    : BaseService(services::NewBaseService(ctx, "processstate", opts.Common)),
      o(std::move(opts)),
      triggers(std::make_unique<TriggerReads>(
          [envelopes = o.EnvelopeStorage](const utils::Context& c, const api::UUID& id, int64_t budget) {
            return envelopes->ReadEnvelope(c, id, storage::EnvelopeReadPos::StartPos(), budget);
          })) {}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs their full definitions.
Service::~Service() = default;

utils::Error Service::Startup() {
  if (Error err = BaseService::Startup()) return err;
  // Created before the event subscription, whose callback publishes through processState and could
  // run as soon as the subscription exists.
  processState = std::make_shared<api::ProcessStateHandler>(Ctx, Conn, std::make_shared<Server>(this));
  processState->SetEncodings({"protobuf", "json"});
  api = std::make_unique<api::Client>(Conn);
  auto sub = api->CoreEvents->ProcessSubscribe([this](vesk::CoreEvent ev) { handleCoreEventsProcess(ev); });
  if (!sub.ok()) return sub.error();
  // Each event reads the database before the next is taken: the library's
  // pending limit must not drop the events waiting behind it.
  Error limits = (*sub)->SetPendingLimits(-1, -1);
  // Handed over before the limits error is returned, so the base service holds the subscription
  // even when startup fails at this point.
  AddSubscription(std::move(sub).value());
  if (limits) return limits;
  return SubscribeAll(
      {HandlerQueueSubscribe(services::AsRPCHandler(processState), "vesk.services.processstate")});
}

void Service::handleCoreEventsProcess(const vesk::CoreEvent& ev) {
  // Each TaskAdd is matched by exactly one SafeTaskDone, on the normal path or in the catch block.
  TaskAdd();
  try {
    publish(ev);
  } catch (...) {
    SafeTaskDone(std::current_exception());
    return;
  }
  SafeTaskDone();
}

void Service::publish(const vesk::CoreEvent& ev) {
  const vesk::Process& p = ev.process();
  // An identifier of the wrong length raises: nothing can be published.
  const api::UUID processID = api::GetIDAsUUID(p);
  const api::UUID emitterID = api::GetTriggerEmitterIDAsUUID(p);
  const api::UUID envelopeID = api::GetTriggerEnvelopeIDAsUUID(p);

  vesk::EmitterEnvelopeState state;
  state.set_processid(processID.ToBytes());
  state.set_status(p.status());

  // A part that fails is logged and left out; the emitter still learns the
  // status.
  auto part = [&](const char* what, const std::function<void()>& fill) {
    try {
      fill();
    } catch (...) {
      Log.Error()
          .Err(utils::ErrorFromException(std::current_exception()))
          .Str("process-id", processID.String())
          .Msg(what);
    }
  };
  // Errors are added whatever the status is, unlike in GetEnvelopeState and list, which add them
  // for ERROR alone.
  part("Could not read process error messages", [&] { addErrors(Ctx, state, processID); });
  part("Could not read process trigger envelope",
       [&] { setTrigger(state, processID, envelopeID, triggers->Get(Ctx, envelopeID, kSmallRead)); });
  // Nothing of this process reads it after its end.
  if (p.status() == vesk::Process::DONE || p.status() == vesk::Process::ERROR) triggers->Forget(envelopeID);
  if (p.status() == vesk::Process::DONE) {
    part("Could not read process response envelope", [&] {
      // The core's events carry the state they were computed in; only a
      // status set directly makes the state be read back.
      std::optional<api::UUID> response = ResponseIn(p.state());
      if (!response) {
        auto process = o.ProcessManager->Get(Ctx, processID);
        // Raised so that the enclosing part logs it; the DONE state is still published, without a
        // response.
        if (!process.ok()) throw utils::Exception(process.error());
        response = process->GetResponse(Ctx);
      }
      setResponse(Ctx, state, processID, *response, kLargeRead);
    });
  }

  FitState(state);
  if (Error err = processState->EnvelopeStatesPublish(emitterID.String(), envelopeID.String(), state)) {
    Log.Error().Err(err).Str("process-id", processID.String()).Msg("Error sending process state");
  }
}

void Service::setTrigger(vesk::EmitterEnvelopeState& state, const api::UUID& processID, const api::UUID& envelopeID,
                         const storage::ReadEnvelopeResult& r) {
  // A failed read leaves the trigger field unset. setResponse differs: it logs the failure but
  // still fills in a position.
  if (r.Err) {
    Log.Error()
        .Err(r.Err)
        .Str("process-id", processID.String())
        .Str("envelope-id", envelopeID.String())
        .Msg("Could not read process trigger envelope");
    return;
  }
  auto* out = state.mutable_triggerenvelope();
  if (r.Fragment) *out->mutable_fragment() = *r.Fragment;
  *out->mutable_position() = storage::EncodePosition(r.NextPos, envelopeID);
}

void Service::setResponse(const utils::Context& ctx, vesk::EmitterEnvelopeState& state, const api::UUID& processID,
                          const api::UUID& envelopeID, int64_t budget) {
  // A zero identifier means the process named no response, and the field stays absent so that
  // has_response() tells the emitter so.
  if (envelopeID.IsZero()) return;
  storage::ReadEnvelopeResult r =
      o.EnvelopeStorage->ReadEnvelope(ctx, envelopeID, storage::EnvelopeReadPos::StartPos(), budget);
  if (r.Err) {
    Log.Error()
        .Err(r.Err)
        .Str("process-id", processID.String())
        .Str("envelope-id", envelopeID.String())
        .Msg("Could not read process response envelope");
  }
  // Whatever the read gave, so that the emitter can read on with Retrieve.
  auto* out = state.mutable_response();
  if (r.Fragment) *out->mutable_fragment() = *r.Fragment;
  *out->mutable_position() = storage::EncodePosition(r.NextPos, envelopeID);
}

void Service::addErrors(const utils::Context& ctx, vesk::EmitterEnvelopeState& state, const api::UUID& processID) {
  // The log storage is asked for level ERROR, so warnings and notices do not get into the state. A
  // failure raised here is logged by publish but ends a request.
  auto entries = o.LogStorage->GetProcessMessages(ctx, processID, vesk::ERROR);
  for (const auto& e : entries) *state.add_errors() = e.message();
}

// Finds the process by the pair of emitter and trigger envelope, so an emitter cannot reach a
// process that another one triggered with the same envelope. Both envelopes are read with the
// small budget, as the answer is a single message.
utils::Result<vesk::EmitterEnvelopeState> Service::GetEnvelopeState(const utils::Context& ctx,
                                                                     const std::string& emitterID,
                                                                     const vesk::GetEnvelopeStateRequest& request) {
  auto emitter = Emitter(*o.ActorStorage, ctx, emitterID);
  if (!emitter.ok()) return emitter.error();
  // Raises "Invalid UUID" for a wrong length.
  const api::UUID envelopeID = api::GetIDAsUUID(request);
  auto process = o.ProcessManager->GetByTrigger(ctx, *emitter, envelopeID);
  if (!process.ok()) return process.error();

  // Read once, so the reported status and the choice of response or errors below agree even if the
  // process moves on meanwhile.
  const storage::ProcessState stored = process->processStorage().GetState(ctx, process->ID);
  vesk::EmitterEnvelopeState state;
  state.set_processid(process->ID.ToBytes());
  SetTime(state.mutable_processcreatedat(), process->CreatedAt);
  state.set_status(stored.Status);
  setTrigger(state, process->ID, process->TriggerEnvelopeID,
             triggers->Get(ctx, process->TriggerEnvelopeID, kSmallRead));
  if (stored.Status == vesk::Process::DONE) {
    setResponse(ctx, state, process->ID, process->GetResponse(ctx), kSmallRead);
  }
  if (stored.Status == vesk::Process::ERROR) addErrors(ctx, state, process->ID);
  FitState(state);
  return state;
}

utils::Error Service::AckResult(const utils::Context& ctx, const std::string& emitterID,
                                const vesk::AckResultRequest& request) {
  auto emitter = Emitter(*o.ActorStorage, ctx, emitterID);
  if (!emitter.ok()) return emitter.error();
  auto process = o.ProcessManager->Get(ctx, api::GetProcessIDAsUUID(request));
  if (!process.ok()) return process.error();
  // Has to come before the write: a process identifier alone does not prove that the caller
  // triggered the process.
  if (process->TriggerEmitterID != api::GetIDAsUUID(*emitter)) {
    return Error::New("this emitter has no such process ID");
  }
  process->processStorage().AckResult(ctx, process->ID);
  return Error();
}

utils::Error Service::List(const utils::Context& ctx, const std::string& emitterID, const vesk::ProcessFilter& filter,
                           const std::function<void(const vesk::EmitterEnvelopeStateList&)>& push) {
  // An invalid text is raised: a SERVER error with the parser's message.
  const api::UUID emitter = api::MustUUIDFromString(emitterID);
  // Whatever the request named, an emitter sees only its own processes.
  vesk::ProcessFilter own = filter;
  // The list is cleared before the caller's identifier is added, since adding alone would keep the
  // others named by the request. The remaining criteria still narrow the result.
  own.clear_triggeremitterid();
  own.add_triggeremitterid(emitter.ToBytes());

  // A list cut short by the end of the request must not pass for the whole
  // list, nor a storage failure caused by that end for a fault of the
  // storage.
  try {
    return list(ctx, own, push);
  } catch (...) {
    // Checked first, so whatever was raised after the context ended is reported as the context's
    // own error. Other exceptions go on unchanged.
    if (ctx.Done()) return ctx.Err();
    throw;
  }
}

utils::Error Service::list(const utils::Context& ctx, const vesk::ProcessFilter& own,
                           const std::function<void(const vesk::EmitterEnvelopeStateList&)>& push) {
  storage::ProcessStorage& processes = o.ProcessManager->processStorage();
  // The matching processes are all loaded before the first push, but their states and envelopes
  // are read one at a time in the loop.
  const std::vector<storage::Process> found = processes.Query(ctx, own);
  if (ctx.Done()) return ctx.Err();

  vesk::EmitterEnvelopeStateList batch;
  size_t batchBytes = 0;
  auto flush = [&] {
    push(batch);
    batch.Clear();
    batchBytes = 0;
  };
  for (const auto& p : found) {
    const storage::ProcessState stored = processes.GetState(ctx, p.ID);
    // Checked for each process, so a cancelled request stops before the envelope reads, which can
    // be large.
    if (ctx.Done()) return ctx.Err();
    vesk::EmitterEnvelopeState state;
    state.set_processid(p.ID.ToBytes());
    state.set_status(stored.Status);
    setTrigger(state, p.ID, p.TriggerEnvelopeID,
               o.EnvelopeStorage->ReadEnvelope(ctx, p.TriggerEnvelopeID, storage::EnvelopeReadPos::StartPos(),
                                               kLargeRead));
    // Takes the response from the state already read, which saves another lookup for each process.
    if (stored.Status == vesk::Process::DONE) setResponse(ctx, state, p.ID, stored.ResponseEnvelopeID, kLargeRead);
    if (stored.Status == vesk::Process::ERROR) addErrors(ctx, state, p.ID);
    FitState(state);

    // The entry's tag and length come on top of the state itself.
    const size_t bytes = state.ByteSizeLong() + 8;
    // The first test lets a state larger than kListBatchBytes go out alone instead of pushing an
    // empty batch ahead of it. Two states of 400000 bytes make 800000, past 524288, so the second
    // starts a new batch.
    if (batch.list_size() > 0 && batchBytes + bytes > kListBatchBytes) flush();
    *batch.add_list() = std::move(state);
    batchBytes += bytes;
    // Flushing at exactly 200 leaves an empty batch behind, so 400 states give two pushes and no
    // empty third one.
    if (static_cast<size_t>(batch.list_size()) == kListBatchSize) flush();
  }
  // Catches a context that ended during the last push or read; without it a cut list would be
  // reported as complete.
  if (ctx.Done()) return ctx.Err();
  if (batch.list_size() > 0) push(batch);
  return Error();
}

}  // namespace vesk::processstate
