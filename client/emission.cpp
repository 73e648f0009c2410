#include "client/emission.h"

#include <condition_variable>

#include "client/actor.h"
#include "client/api/busrpc/conn.h"
#include "client/api/fragments_builder.h"
#include "client/api/vesk.services.h"
#include "client/client.h"
#include "client/envelope_receiver.h"
#include "client/envelope_sender.h"
#include "client/errors.h"
#include "client/api/enum_text.h"
#include "client/processing_end.h"
#include "utils/text.h"

namespace vesk::client {

using vesk::utils::Context;
using vesk::utils::Error;
using vesk::utils::Result;

namespace {

// How often a wait for a process's end looks for a new connection.
constexpr std::chrono::milliseconds kReconnectionCheck{500};

bool Ended(const vesk::EmitterEnvelopeState& st) {
  return st.status() == vesk::Process::DONE || st.status() == vesk::Process::ERROR;
}

}  // namespace

Error NewErrProcessFailed(std::vector<vesk::LogMessage> errors) {
  auto n = std::make_shared<ErrProcessFailed>();
  n->msg = "Process failed: ";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) n->msg += "; ";
    n->msg += errors[i].text();
  }
  n->text = n->msg;
  n->errors = std::move(errors);
  return Error(std::move(n));
}

// The sending task's one result, and the wake-up of Done's wait.
struct Emission::SendState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;
};

EmissionPtr NewEmission(const Context& ctx, std::shared_ptr<Actor> actor, envelope::EnvelopePtr env, bool request) {
  EmissionPtr e(new Emission());
  auto [ectx, cancel] = Context::WithCancel(ctx);
  e->ctx_ = ectx;
  e->cancel_ = cancel;
  e->actor_ = std::move(actor);
  e->envelope_ = std::move(env);
  e->output_ = request ? "request" : "default";
  e->send_ = std::make_shared<Emission::SendState>();
  // The task holds what it uses, never the emission, so that the emission
  // can be dropped (and join it) from any thread.
  e->sender_ = std::thread([ctx = e->ctx_, actor = e->actor_, env = e->envelope_, output = e->output_,
                            st = e->send_] {
    Error err = SendEnvelope(ctx, env, api::EnvelopeMaxSize, EnvelopeSenderDefaultDelay, DefaultMaxChunksByFragment,
                             [actor, output](const Context& c, FragmentPtr fragment) {
                               auto [status, err] = actor->SendFragment(c, nullptr, output, std::move(fragment));
                               return SendResult{status, err};
                             });
    std::lock_guard lk(st->mu);
    st->result = std::move(err);
    st->cv.notify_all();
  });
  return e;
}

Emission::~Emission() {
  bool running;
  {
    std::lock_guard lk(send_->mu);
    running = !send_->result.has_value();
  }
  if (running) {
    Close();
    return;
  }
  std::lock_guard lk(threadMu_);
  if (sender_.joinable()) sender_.join();
}

std::shared_future<Error> Emission::Done() {
  std::lock_guard dl(doneMu_);
  if (done_) return *done_;
  // Registered before the lock is taken: it runs at once on a context
  // already done.
  uint64_t watch = ctx_.OnDone([st = send_] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  Error result;
  bool sent;
  {
    std::unique_lock lk(send_->mu);
    send_->cv.wait(lk, [&] { return send_->result.has_value() || ctx_.Done(); });
    sent = send_->result.has_value();
    if (sent) result = *send_->result;
  }
  ctx_.RemoveOnDone(watch);
  if (!sent) {
    result = ctx_.Err();
    envelope_->CloseWithError(result);
  }
  std::promise<Error> p;
  p.set_value(result);
  done_ = p.get_future().share();
  return *done_;
}

Error Emission::Wait() { return Done().get(); }

Error Emission::WaitCompletion() {
  auto c = actor_->GetClient();
  if (!c) return ErrNotConnected;
  auto api = c->API();
  if (!api || !api->ProcessState) return ErrNotConnected;
  const std::string emitter = actor_->ID.String();
  const api::UUID envelopeID = envelope_->ID();

  auto finish = [this](const vesk::EmitterEnvelopeState& st) -> Error {
    {
      std::lock_guard lk(mu_);
      finalState_ = st;
    }
    if (st.status() == vesk::Process::DONE) return Error();
    return NewErrProcessFailed({st.errors().begin(), st.errors().end()});
  };

  // One pass per connection: a reconnection replaces the stubs, and the
  // subscription of the old connection hears nothing more, so the state is
  // asked again on the new one.
  for (;;) {
    // Subscribed before the state is asked, so that no change between the
    // two is missed.
    auto sub = api->ProcessState->EnvelopeStatesSubscribeChan(emitter, envelopeID.String());
    if (!sub.ok()) return sub.error();
    auto chan = sub->chan;
    // The end of the context closes the queue, which ends the wait below.
    uint64_t watch = ctx_.OnDone([chan] { chan->Close(); });
    struct Leave {
      Emission* e;
      servicekit::ChanSubscription<vesk::EmitterEnvelopeState>& sub;
      uint64_t watch;
      ~Leave() {
        e->ctx_.RemoveOnDone(watch);
        auto chan = sub.chan;
        // Closes the queue before the subscription goes: a delivery waiting
        // on it returns instead of holding the removal up.
        sub.Unsubscribe();
        chan->TakeFor(std::chrono::nanoseconds(0));
      }
    } leave{this, *sub, watch};

    vesk::GetEnvelopeStateRequest req;
    req.set_id(envelopeID.ToBytes());
    auto current = api->ProcessState->GetEnvelopeState(emitter, req);
    // A question lost with the daemon or the connection is asked again, on
    // the next connection once there is one.
    const bool lost = !current.ok() && (c->API() != api || !c->Connected() || IsRetryableEndError(current.error()) ||
                                        current.error().Is(busrpc::ErrNoResponders));
    if (!current.ok() && !lost) return current.error();
    if (!lost && Ended(*current)) return finish(*current);

    std::shared_ptr<api::Client> next;
    for (;;) {
      if (!lost) {
        auto st = chan->TakeFor(kReconnectionCheck);
        if (st) {
          if (Ended(*st)) return finish(*st);
          continue;
        }
      } else if (ctx_.WaitFor(kReconnectionCheck)) {
        return ctx_.Err();
      }
      if (ctx_.Done()) return ctx_.Err();
      // A client without a supervisor (the gateway's, one per request) is
      // reconnected here, or the wait would outlast the daemon's restart.
      if (!c->Connected() && !c->Supervised()) (void)c->Connect();
      next = c->API();
      if (next && next->ProcessState && (lost || next != api)) break;
      // A client that stopped for good reconnects no more.
      if (c->Done().Done()) return ErrNotConnected;
    }
    api = std::move(next);
  }
}

Result<envelope::EnvelopePtr> Emission::GetResponse() {
  std::optional<vesk::EmitterEnvelopeState> st = FinalState();
  if (!st) return Error::New("Process is not terminated");
  if (!st->has_response()) return Error::New("Process has no response attached");
  const auto& response = st->response();
  // A first fragment too large for the state is left out of it: the whole
  // envelope is then read through Retrieve from its start.
  const bool headless = !response.has_fragment() && response.has_position() && response.position().start() &&
                        !response.position().envelopeid().empty();
  if (!response.has_fragment() && !headless) return Error::New("Process has no response attached");
  auto c = actor_->GetClient();
  if (!c) return ErrNotConnected;
  std::shared_ptr<vesk::Envelope> head;
  if (!headless) head = std::make_shared<vesk::Envelope>(response.fragment());
  auto id = api::UUIDFromBytes(headless ? response.position().envelopeid() : head->id());
  if (!id.ok()) return id.error();
  const vesk::EnvelopePosition* position = response.has_position() ? &response.position() : nullptr;
  auto reception = c->ReceiveEnvelope(ctx_, "actor", actor_->ID.String(), head, position, *id);
  if (!reception.ok()) return reception.error();
  return envelope::EnvelopePtr((*reception)->Envelope());
}

void Emission::Close() {
  cancel_();
  std::lock_guard lk(threadMu_);
  if (sender_.joinable()) sender_.join();
}

std::optional<vesk::EmitterEnvelopeState> Emission::FinalState() const {
  std::lock_guard lk(mu_);
  return finalState_;
}

// ---- Emissions of an actor

std::pair<vesk::EnvelopeAck_ReceptionStatus, Error> Actor::SendFragment(const Context& cancel,
                                                                        const vesk::ProcessingContext* pctx,
                                                                        const std::string& output,
                                                                        std::shared_ptr<const vesk::Envelope> fragment) const {
  auto c = GetClient();
  if (!c) return {vesk::EnvelopeAck::NOSTATUS, ErrNotConnected};
  SendResult r = c->SendEnvelopeFragment(cancel, ID, pctx, output, std::move(fragment));
  return {r.status, r.err};
}

EmissionPtr Actor::CustomEmission(const Context& ctx, envelope::EnvelopePtr env, bool request) {
  return NewEmission(ctx, shared_from_this(), std::move(env), request);
}

namespace {

// Only an emitter's account may publish emissions: any other kind would
// wait for an answer that never comes.
Error CheckEmitter(const Actor& actor) {
  if (actor.Kind == vesk::Actor::EMITTER) return Error();
  return Error::WithCause(fmt::format("the actor {} is not an emitter (its kind is {}): only an emitter emits envelopes",
                                      vesk::utils::Quote(actor.Name), api::String(actor.Kind)),
                          ErrNotAnEmitter);
}

}  // namespace

Result<EmissionPtr> Actor::Emit(const Context& ctx, envelope::EnvelopePtr env) {
  if (Error err = CheckEmitter(*this)) return err;
  EmissionPtr e = CustomEmission(ctx, std::move(env), false);
  if (Error err = e->Wait()) {
    e->Close();
    return err;
  }
  return e;
}

Result<envelope::EnvelopePtr> Actor::Request(const Context& ctx, envelope::EnvelopePtr env) {
  if (Error err = CheckEmitter(*this)) return err;
  EmissionPtr e = CustomEmission(ctx, std::move(env), true);
  Error err = e->Wait();
  if (!err) err = e->WaitCompletion();
  if (err) {
    e->Close();
    return err;
  }
  auto response = e->GetResponse();
  if (!response.ok()) e->Close();
  return response;
}

}  // namespace vesk::client
