/*
 * Carries one actor job from its request to its end: it opens the inputs, sends to the outputs and
 * reports the final state. Bus work goes through the functions in ops_, which by default reach the
 * actor by a weak pointer and answer ErrNotConnected once it is gone. Context belongs to the job
 * and is cancelled with the request's until Detach() cuts that link. Done(), Error() and End()
 * meet in Finish(), which updates the state guarded by mu_ and then hands it to processingEnd for
 * a detached job or to send_ for an attached one.
 */
#include "client/processing_context.h"

#include <google/protobuf/util/time_util.h>

#include "client/actor.h"
#include "client/api/fragments_builder.h"
#include "client/client.h"

namespace vesk::client {

using Err = vesk::utils::Error;
using vesk::utils::Result;

const Err ErrNoSuchInput = Err::New("No such input");

vesk::LogMessage ErrorLogMessage(const std::string& text) {
  vesk::LogMessage m;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  *m.mutable_time() = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  m.set_level(vesk::ERROR);
  m.set_text(text);
  return m;
}

// ---- Operations

ActorProcessingContext::Operations ActorProcessingContext::ActorOperations(const std::shared_ptr<client::Actor>& actor) {
  // The functions hold the actor weakly, so a copy of them kept elsewhere, as in the callback of
  // Send(), does not keep the actor alive. Each call locks the pointer again and holds the actor
  // only while it runs.
  std::weak_ptr<client::Actor> weak = actor;
  Operations ops;
  ops.receiveEnvelope = [weak](const vesk::utils::Context& ctx, const std::string& kind, const std::string& id,
                               FragmentPtr head, const vesk::EnvelopePosition* position,
                               const api::UUID& envelopeID) -> Result<ReceptionPtr> {
    auto a = weak.lock();
    // An actor may be there without a client, so both cases end in the same ErrNotConnected.
    auto c = a ? a->GetClient() : nullptr;
    if (!c) return ErrNotConnected;
    return c->ReceiveEnvelope(ctx, kind, id, std::move(head), position, envelopeID);
  };
  ops.closeOutput = [weak](const vesk::ProcessingContext& pctx, const std::string& output) -> Err {
    auto a = weak.lock();
    if (!a) return ErrNotConnected;
    return a->CloseOutput(pctx, output).second;
  };
  ops.sendFragment = [weak](const vesk::utils::Context& ctx, const vesk::ProcessingContext& pctx,
                            const std::string& output, FragmentPtr fragment) -> SendResult {
    auto a = weak.lock();
    if (!a) return {vesk::EnvelopeAck::NOSTATUS, ErrNotConnected};
    auto [status, err] = a->SendEnvelope(ctx, pctx, output, std::move(fragment));
    return {status, err};
  };
  ops.processingEnd = [weak](const vesk::ProcessingContext& pctx, Status status,
                             const std::vector<vesk::LogMessage>& messages) -> Err {
    auto a = weak.lock();
    if (!a) return ErrNotConnected;
    return a->ProcessingEnd(pctx, status, messages);
  };
  return ops;
}

// ---- Making a context

ActorProcessingContext::JobContext ActorProcessingContext::NewJobContext() {
  // The parent is Background, not the request's context, so the request can end this one only
  // through the callback that the constructor registers.
  auto [ctx, cancel] = vesk::utils::Context::WithCancel(vesk::utils::Context::Background());
  return {ctx, cancel};
}

ActorProcessingContext::ActorProcessingContext(vesk::ActorProcessRequest request, const vesk::utils::Context& ctx,
                                               std::shared_ptr<client::Actor> actor, logger::Logger log,
                                               PushFunc send, ProcessingEndFunc processing_end)
    : ActorProcessingContext(std::move(request), ctx, actor, std::move(log), std::move(send), [&] {
        // The lambda reads actor while the same argument list passes it on, and the order of
        // evaluation is not fixed; that is why actor is copied there and not moved.
        Operations ops = ActorOperations(actor);
        // A given function replaces only the report of the end; the other three operations still
        // go to the actor.
        if (processing_end) ops.processingEnd = std::move(processing_end);
        return ops;
      }()) {}

// NewJobContext() is called once and passed on as a pair, so that Context and cancel_ belong to
// the same context.
ActorProcessingContext::ActorProcessingContext(vesk::ActorProcessRequest request, const vesk::utils::Context& ctx,
                                               std::shared_ptr<client::Actor> actor, logger::Logger log,
                                               PushFunc send, Operations ops)
    : ActorProcessingContext(std::move(request), ctx, NewJobContext(), std::move(actor), std::move(log),
                             std::move(send), std::move(ops)) {}

// The request's context ends when its reply is sent; a detached job goes on
// after that, so it gets a context of its own that follows the request's
// only while attached.
ActorProcessingContext::ActorProcessingContext(vesk::ActorProcessRequest request, const vesk::utils::Context& ctx,
                                               JobContext job, std::shared_ptr<client::Actor> actor,
                                               logger::Logger log, PushFunc send, Operations ops)
    : Request(std::move(request)),
      Context(job.ctx),
      Actor(std::move(actor)),
      Log(std::move(log)),
      send_(std::move(send)),
      ops_(std::move(ops)),
      cancel_(job.cancel),
      requestCtx_(ctx) {
  *currentState_.mutable_context() = Request.context();
  // The state also carries the request's processing context, which Finish() later passes to
  // processingEnd.
  currentState_.set_status(vesk::ActorProcessingState::RUNNING);
  // The callback captures a copy of the cancel function and not this, so it never touches the
  // object. The returned id is what Detach() and the destructor use to remove it.
  onRequestDone_ = requestCtx_.OnDone([cancel = cancel_] { cancel(); });
}

// The link to the request is removed first, then the job's context is cancelled, so work still
// waiting on Context is told to stop when the object goes away.
ActorProcessingContext::~ActorProcessingContext() {
  requestCtx_.RemoveOnDone(onRequestDone_);
  if (cancel_) cancel_();
}

// ---- Inputs

const ActorProcessingContext::Input* ActorProcessingContext::GetInput(const std::string& name) const {
  // The first input of that name wins. The pointer leads into Request, so it holds only as long as
  // Request lives and its inputs are not changed.
  for (const auto& in : Request.inputs()) {
    if (in.name() == name) return &in;
  }
  return nullptr;
}

Result<const ActorProcessingContext::Input*> ActorProcessingContext::input(const std::string& name) const {
  const Input* in = GetInput(name);
  // The text names the input, as in "No such input: orders", while the cause stays ErrNoSuchInput.
  if (in == nullptr) return Err::WithCause(ErrNoSuchInput.message() + ": " + name, ErrNoSuchInput);
  return in;
}

std::string ActorProcessingContext::actorID() const { return Actor ? Actor->ID.String() : api::UUID().String(); }

Result<ReceptionPtr> ActorProcessingContext::GetEnvelopeBuilder(const std::string& name) {
  auto in = input(name);
  if (!in.ok()) return in.error();
  FragmentPtr head;
  std::string id_bytes;
  // An input brings its first fragment or just a position. The fragment is copied, so the request
  // keeps its own, and its id is preferred; the position is passed on whenever there is one, even
  // beside a fragment.
  if ((*in)->has_envelope()) {
    head = std::make_shared<vesk::Envelope>((*in)->envelope());
    id_bytes = head->id();
  } else if ((*in)->has_position()) {
    id_bytes = (*in)->position().envelopeid();
  }
  auto id = api::UUIDFromBytes(id_bytes);
  if (!id.ok()) return id.error();
  if (!ops_.receiveEnvelope) return ErrNotConnected;
  const vesk::EnvelopePosition* position = (*in)->has_position() ? &(*in)->position() : nullptr;
  // The reception runs under the job's Context, so it can go on after the request's reply once the
  // job is detached.
  return ops_.receiveEnvelope(Context, "actor", actorID(), std::move(head), position, *id);
}

Result<envelope::EnvelopePtr> ActorProcessingContext::GetEnvelope(const std::string& name) {
  auto rec = GetEnvelopeBuilder(name);
  if (!rec.ok()) return rec.error();
  return envelope::EnvelopePtr((*rec)->Envelope());
}

Result<EnvelopeReceiverPtr> ActorProcessingContext::ReadEnvelope(const std::string& name) {
  auto rec = GetEnvelopeBuilder(name);
  if (!rec.ok()) return rec.error();
  auto r = NewEnvelopeReceiverFromBuilder(name, *rec);
  if (!r.ok()) return r.error();
  (*r)->SetLogger(Log);
  return *r;
}

Result<std::shared_ptr<vesk::Envelope>> ActorProcessingContext::CompleteEnvelope(const std::string& name,
                                                                                  std::chrono::nanoseconds timeout) {
  auto r = ReadEnvelope(name);
  if (!r.ok()) return r.error();
  return (*r)->Complete(timeout);
}

// ---- Outputs

Err ActorProcessingContext::Send(const std::string& output, const envelope::EnvelopePtr& env) {
  if (!ops_.sendFragment) return ErrNotConnected;
  // The callback gets copies of the function, the processing context and the output name, so it
  // does not depend on this object.
  SendFragmentFunc send = ops_.sendFragment;
  const vesk::ProcessingContext pctx = Request.context();
  return SendEnvelope(Context, env, api::EnvelopeMaxSize, EnvelopeSenderDefaultDelay, DefaultMaxChunksByFragment,
                      [send, pctx, output](const vesk::utils::Context& ctx, FragmentPtr fragment) {
                        return send(ctx, pctx, output, std::move(fragment));
                      });
}

Err ActorProcessingContext::CloseOutput(const std::string& output) {
  if (!ops_.closeOutput) return ErrNotConnected;
  return ops_.closeOutput(Request.context(), output);
}

Err ActorProcessingContext::ForwardEnvelope(const std::string& output, const api::UUID& envelopeID) {
  if (!ops_.sendFragment) return ErrNotConnected;
  // The fragment holds only the id and the last mark, with no data: it refers to an envelope by
  // its id and does not send its content again.
  auto fragment = std::make_shared<vesk::Envelope>();
  fragment->set_id(envelopeID.ToBytes());
  fragment->set_last(true);
  return ops_.sendFragment(Context, Request.context(), output, std::move(fragment)).err;
}

Err ActorProcessingContext::ForwardInput(const std::string& input_name, const std::string& output) {
  auto in = input(input_name);
  if (!in.ok()) return in.error();
  auto id = api::UUIDFromBytes((*in)->envelope().id());
  if (!id.ok()) return id.error();
  return ForwardEnvelope(output, *id);
}

// ---- Ending the job

bool ActorProcessingContext::IsDone() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool ActorProcessingContext::IsDetached() const {
  std::lock_guard lk(mu_);
  return detached_;
}

// Finish() chooses its route by this flag, so Detach() has to come before the job ends; calling it
// afterwards does not report the end again. A second call returns early.
void ActorProcessingContext::Detach() {
  {
    std::lock_guard lk(mu_);
    if (detached_) return;
    detached_ = true;
  }
  // From now on the job outlives the request: its reply no longer ends it.
  requestCtx_.RemoveOnDone(onRequestDone_);
}

// Nothing is sent from here. The mark travels with the next copy of the state, from CurrentState()
// or Finish().
void ActorProcessingContext::ActorLeaving() {
  std::lock_guard lk(mu_);
  currentState_.set_actorleaving(true);
}

// From here on the reply can carry no more states, so Finish() logs and drops the state of a job
// that was not detached.
void ActorProcessingContext::RequestEnded() {
  std::lock_guard lk(mu_);
  requestEnded_ = true;
}

// Returns a copy made under the lock, so the caller can read it while the job goes on changing its
// state.
vesk::ActorProcessingState ActorProcessingContext::CurrentState() const {
  std::lock_guard lk(mu_);
  return currentState_;
}

// The status changes but the messages in the state stay. A detached job reports its end with an
// empty list even so, because processingEnd gets only the last argument.
void ActorProcessingContext::Done() { Finish(vesk::ActorProcessingState::SUCCESS, false, {}, {}); }

// The two lists differ in their text: for the error "disk full" the state holds "disk full" and
// processingEnd gets "Error processing: disk full".
void ActorProcessingContext::Error(const Err& err) {
  Finish(vesk::ActorProcessingState::ERROR, true, {ErrorLogMessage(err.message())},
         {ErrorLogMessage("Error processing: " + err.message())});
}

void ActorProcessingContext::End(Status status, std::vector<vesk::LogMessage> messages) {
  // Copied before the move below, since both the state and processingEnd need the full list.
  auto copy = messages;
  Finish(status, true, std::move(messages), std::move(copy));
}

void ActorProcessingContext::Finish(Status status, bool set_messages, std::vector<vesk::LogMessage> state_messages,
                                    std::vector<vesk::LogMessage> end_messages) {
  vesk::ActorProcessingState state;
  bool detached;
  bool ended;
  {
    // Everything the choice of route depends on is read in one locked step, so a Detach() or
    // RequestEnded() that comes later cannot mix with this snapshot.
    std::lock_guard lk(mu_);
    currentState_.set_status(status);
    // Done keeps the messages gathered so far; Error and End set them.
    if (set_messages) {
      currentState_.clear_messages();
      for (auto& m : state_messages) *currentState_.add_messages() = std::move(m);
    }
    done_ = true;
    detached = detached_;
    ended = requestEnded_;
    state = currentState_;
  }
  // Outside the lock: both may wait for the bus.
  if (detached) {
    Err err = ops_.processingEnd ? ops_.processingEnd(state.context(), status, end_messages) : ErrNotConnected;
    // The caller gets no error back: if the report of a detached job fails, the log entry is the
    // only trace.
    if (err) Log.Error().Err(err).Msg("error calling processingEnd");
    return;
  }
  if (ended) {
    Log.Error().Msgf("job ended after its request was answered, without Detach(); the state is dropped: {}",
                     state.ShortDebugString());
    return;
  }
  // An attached job whose request is still open sends its final state as a whole; without a send
  // function nothing happens.
  if (send_) send_(state);
}

}  // namespace vesk::client
