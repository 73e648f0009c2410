/*
 * Sends an envelope to the broker as a series of fragment requests, either from an envelope
 * someone else is writing or through an object that builds one call by call. EnvelopeSender starts
 * a task thread at the first write; that thread runs SendEnvelope, which cuts the envelope into
 * fragments while it still grows and hands them to a send function. Client::SendEnvelopeFragment
 * is such a send step: it goes through OutputWithRetry, which repeats a request while the broker
 * is too busy. A failed send travels back by closing the envelope with the error and cancelling
 * the conversion's context.
 */
#include "client/envelope_sender.h"

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "client/api/busrpc/rpc.h"
#include "client/api/fragments_builder.h"
#include "client/api/vesk.services.h"
#include "client/client.h"
#include "client/envelope/fragments.h"
#include "client/logger/context_logger.h"

namespace vesk::client {

using vesk::utils::Context;
using vesk::utils::Error;
using vesk::utils::Result;
using namespace std::chrono_literals;

// WaitFor reports that ctx ended, so its answer is inverted: true here means the whole delay
// passed.
bool SleepWithContext(const Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); }

std::chrono::nanoseconds NextTooBusyDelay(std::chrono::nanoseconds d) {
  // The 10 s test is on the delay before it grows, so the sequence passes that mark once: 50 ms,
  // 75 ms, 112.5 ms and on to about 9.7 s, then about 14.6 s, where it stays.
  if (d < 10s) return std::chrono::nanoseconds(d.count() * 3 / 2);
  return d;
}

bool IsAlreadyComplete(const Error& err, const vesk::Envelope& fragment) {
  // Only an error that came back as an RPC error can be the broker's refusal; a local failure with
  // similar text is not taken for one.
  if (!err || busrpc::AsRPCError(err) == nullptr) return false;
  auto id = api::UUIDFromBytes(fragment.id());
  // OutputWithRetry takes value() of this same ID without testing it again, which holds only
  // because a bad ID has already returned false here.
  if (!id.ok() || id->IsZero()) return false;
  return err.message().find(fmt::format("envelope '{}' is already complete", id->String())) != std::string::npos;
}

FragmentAck OutputWithRetry(const Context& ctx, const api::BrokerClient& broker, const vesk::ProcessingContext* pctx,
                            const std::string& output, FragmentPtr fragment, const logger::Logger& log,
                            const SleepFunc& sleep, const OwnEnvelopeFunc& own) {
  // Built once, outside the loop, so each retry sends the same envelope ID and data.
  vesk::OutputRequest req;
  if (pctx != nullptr) *req.mutable_context() = *pctx;
  req.set_output(output);
  if (fragment) {
    *req.mutable_envelope() = *fragment;
  } else {
    req.set_close(true);
  }
  std::chrono::nanoseconds delay = FirstTooBusyDelay;
  for (;;) {
    auto r = broker.Output(req);
    if (!r.ok()) {
      const ::busrpc::Error* e = busrpc::AsRPCError(r.error());
      // The only answer that is retried. There is no limit on tries: the loop then ends through
      // another answer or through ctx, whose error is returned without a log line.
      if (e != nullptr && e->type() == ::busrpc::Error::SERVERTOOBUSY) {
        if (!sleep(ctx, delay)) return {std::nullopt, ctx.Err()};
        delay = NextTooBusyDelay(delay);
        continue;
      }
      // The order matters: own may cost a request to the daemon, so it is asked last, once the
      // message has matched this fragment's ID.
      if (fragment && own && IsAlreadyComplete(r.error(), *fragment) &&
          own(api::UUIDFromBytes(fragment->id()).value())) {
        log.Info()
            .Str("envelope-id", api::UUIDFromBytes(fragment->id()).value().String())
            .Msg("Envelope already stored whole: the resend is acknowledged");
        vesk::EnvelopeAck ack;
        // The broker gave no acknowledgement, so one is made up with the status the lost answer
        // would have carried, and callers need no special case.
        ack.set_id(fragment->id());
        ack.set_status(fragment->last() ? vesk::EnvelopeAck::ACCEPTED : vesk::EnvelopeAck::RECEIVING);
        return {std::move(ack), Error()};
      }
      log.Error().Err(r.error()).Msg("Error sending envelope");
      return {std::nullopt, r.error()};
    }
    // The acknowledgement is copied, not moved: the braces are evaluated left to right, and a move
    // would take the reason away before it is read.
    if (r->status() == vesk::EnvelopeAck::ERROR) return {*r, Error::New(r->reason())};
    return {std::move(*r), Error()};
  }
}

FragmentAck Client::sendEnvelopeFragment(const Context& ctx, const vesk::ProcessingContext* pctx,
                                         const std::string& output, std::shared_ptr<const vesk::Envelope> fragment,
                                         const api::UUID& actorID) {
  // One snapshot serves the whole send, retries included, so the broker stub, the state query and
  // the log all come from the same connection.
  Connection c = Snapshot();
  if (!c.API) return {std::nullopt, ErrNotConnected};
  const api::BrokerClient broker = c.API->NewBroker(actorID.String());
  // An emitter's envelope: the daemon knows it as the trigger of this
  // emitter's process. (A worker's output has no such question, and its
  // refusal stays one.)
  OwnEnvelopeFunc own;
  if (pctx == nullptr && c.API->ProcessState) {
    own = [api = c.API, emitter = actorID.String()](const api::UUID& envelope) {
      vesk::GetEnvelopeStateRequest req;
      req.set_id(envelope.ToBytes());
      // Any successful answer counts as ownership. A query that fails for whatever reason counts
      // as no, and the refusal is then reported as an error.
      return api->ProcessState->GetEnvelopeState(emitter, req).ok();
    };
  }
  return OutputWithRetry(ctx, broker, pctx, output, std::move(fragment), c.Log, SleepWithContext, own);
}

SendResult Client::SendEnvelopeFragment(const Context& ctx, const api::UUID& actorID,
                                        const vesk::ProcessingContext* pctx, const std::string& output,
                                        std::shared_ptr<const vesk::Envelope> fragment) {
  FragmentAck a = sendEnvelopeFragment(ctx, pctx, output, std::move(fragment), actorID);
  SendResult r;
  // Without an acknowledgement the status stays NOSTATUS; an ERROR acknowledgement fills both
  // status and err.
  if (a.ack) r.status = a.ack->status();
  r.err = std::move(a.err);
  return r;
}

namespace {

Error CouldNotSend(const Error& err) { return Error::WithCause("could not send frament: " + err.message(), err); }

// Sends the keep-alive fragment whenever the delay passed since the last
// send, on a thread of its own.
class KeepAlive {
 public:
  KeepAlive(std::chrono::nanoseconds delay, std::function<bool()> fire) : delay_(delay), fire_(std::move(fire)) {
    deadline_ = std::chrono::steady_clock::now() + delay_;
    // Started last, once the deadline is set, because run() reads it at once.
    th_ = std::thread([this] { run(); });
  }
  ~KeepAlive() { Stop(); }

  // Pushes the deadline to a full delay from now and wakes the thread so that it waits for the new
  // one.
  void Rearm() {
    std::lock_guard lk(mu_);
    deadline_ = std::chrono::steady_clock::now() + delay_;
    cv_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    // Joined after the lock is released, since run() needs mu_ to see stopped_. A fire_ in
    // progress is waited for, so its send must be ended first, and fire_ itself must not call
    // Stop. A second call, such as the destructor's, finds nothing to join.
    if (th_.joinable()) th_.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stopped_) return;
      // Checked again after each wake-up, which may come from Rearm, Stop or nothing at all.
      if (std::chrono::steady_clock::now() < deadline_) {
        cv_.wait_until(lk, deadline_);
        continue;
      }
      // Released during the send, which can last long, so that Rearm and Stop can still take the
      // lock.
      lk.unlock();
      const bool again = fire_();
      lk.lock();
      if (!again) return;
      // Counted from the end of the send: with a delay of 10 s and a send of 3 s, the next one is
      // due 13 s after this one began.
      deadline_ = std::chrono::steady_clock::now() + delay_;
    }
  }

  const std::chrono::nanoseconds delay_;
  std::function<bool()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
  std::thread th_;
};

}  // namespace

Error SendEnvelope(const Context& ctx, const envelope::EnvelopePtr& env, size_t maxSize,
                   std::chrono::nanoseconds maxDelay, size_t /*maxItems*/, SendEnvelopeFunc send) {
  auto keepAliveFragment = std::make_shared<vesk::Envelope>();
  keepAliveFragment->set_id(env->ID().ToBytes());

  // The conversion's context: it ends with the caller's, and at the first
  // failed send, so that nothing more is read or sent.
  auto [cctx, cancel] = Context::WithCancelCause(ctx);
  // Guards sendErr, finished and latest, which the conversion callback and the keep-alive thread
  // share. It is not held during a send.
  std::mutex mu;
  Error sendErr;
  bool finished = false;  // the final fragment went: no keep-alive after it
  auto latest = vesk::EnvelopeAck_ReceptionStatus_NOSTATUS;

  auto failed = [&, cancel = cancel](const Error& err) {
    {
      std::lock_guard lk(mu);
      // The first failure wins; a later one, often just its consequence, is dropped.
      if (sendErr) return;
      sendErr = err;
    }
    // Readers of the envelope and the context see the wrapped error, while SendEnvelope returns
    // the bare one kept in sendErr.
    const Error wrapped = CouldNotSend(err);
    env->CloseWithError(wrapped);
    cancel(wrapped);
  };

  std::unique_ptr<KeepAlive> keepAlive;
  if (maxDelay.count() != 0) {
    // The callback refers to this function's locals, so the thread must end before they do.
    // Declared after them, keepAlive is destroyed, and so joined, first.
    keepAlive = std::make_unique<KeepAlive>(maxDelay, [&, cctx = cctx] {
      {
        std::lock_guard lk(mu);
        if (finished || sendErr || cctx.Done()) return false;
      }
      SendResult r = send(cctx, keepAliveFragment);
      if (r.err) {
        {
          // The final fragment went meanwhile: its own send reports the
          // envelope's outcome, and this failure (often the end of a wait
          // on a too-busy broker, cancelled once the envelope was sent) is
          // none of it.
          std::lock_guard lk(mu);
          if (finished) return false;
        }
        failed(r.err);
        return false;
      }
      // The acknowledged status is ignored: only fragments from the conversion decide the outcome.
      return true;
    });
  }

  Error convErr = envelope::ToFragments(cctx, env, maxSize, [&, cctx = cctx](std::shared_ptr<vesk::Envelope> f) {
    {
      std::lock_guard lk(mu);
      // After a failure or a cancellation, fragments that still arrive are dropped unsent.
      if (sendErr || cctx.Done()) return;
      // Set before the send, so that no keep-alive starts while the last fragment is on its way.
      if (f->last()) finished = true;
    }
    // The delay runs from the start of a send, not its end: if this one waits 25 s on a busy
    // broker and the delay is 10 s, a keep-alive goes out beside it.
    if (keepAlive) keepAlive->Rearm();
    SendResult r = send(cctx, std::move(f));
    if (r.err) {
      failed(r.err);
      return;
    }
    std::lock_guard lk(mu);
    latest = r.status;
  });
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  // A keep-alive still waiting on a too-busy broker ends with the context.
  if (keepAlive) {
    cancel(Error());
    keepAlive->Stop();
  }
  cancel(Error());

  std::lock_guard lk(mu);
  // Checked before convErr, because a failed send closes the envelope with an error and so can
  // make the conversion fail too.
  if (sendErr) return sendErr;
  if (convErr) return convErr;
  // The last status stored must be ACCEPTED. An envelope whose final fragment was answered
  // RECEIVING, or that produced no fragment, ends as an error.
  if (latest == vesk::EnvelopeAck::ACCEPTED) return Error();
  return Error::New(fmt::format("invalid reception status: {}", vesk::EnvelopeAck_ReceptionStatus_Name(latest)));
}

// ---- EnvelopeSender

struct EnvelopeSender::Task {
  Context ctx;
  Context::CancelCauseFunc cancel;
  // Can be read once only; waitTask does it.
  std::future<Error> result;
  std::thread th;
};

std::shared_ptr<EnvelopeSender> NewEnvelopeSender(const std::vector<std::string>& eventTypes, size_t maxSize,
                                                  SendEnvelopeFunc send) {
  auto builder = envelope::NewOpenedEnvelope();
  if (!builder.ok()) throw vesk::utils::Exception(builder.error());
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<EnvelopeSender> s(new EnvelopeSender());
  s->sendEnvelope_ = std::move(send);
  s->builder_ = *builder;
  s->maxSize_ = maxSize;
  for (const auto& t : eventTypes) {
    // A type listed twice gives two events; AddItems reaches the first, and the second only by its
    // ID.
    auto id = s->AddEvent(t);
    if (!id.ok()) throw std::logic_error("could not add event " + t + ": " + id.error().message());
  }
  // With no types the list stays open, so that events can be added later.
  if (!eventTypes.empty()) s->FreezeEventList();
  return s;
}

EnvelopeSender::~EnvelopeSender() {
  // A sender dropped while sending: its task must not outlive it.
  if (task_ && task_->th.joinable()) {
    for (auto& w : writers_) {
      if (w) w->message->CloseWithError(envelope::ErrEmissionCanceled);
    }
    builder_->CloseWithError(envelope::ErrEmissionCanceled);
    task_->cancel(envelope::ErrEmissionCanceled);
    task_->th.join();
  }
}

void EnvelopeSender::SetMaxDelay(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  // Read when sending starts, so a change after the first items has no effect. The initial 0 means
  // no keep-alive.
  maxDelay_ = d;
}

api::UUID EnvelopeSender::GetID() {
  std::lock_guard lk(mu_);
  return builder_->ID();
}

void EnvelopeSender::FreezeEventList() {
  std::lock_guard lk(mu_);
  builder_->Close();
}

// The caller holds mu_. Nothing is recorded unless the builder takes the message, so the two maps,
// writers_ and eventIDs_ stay in step.
Error EnvelopeSender::addEventWithID(const api::UUID& id, const std::string& eventType) {
  if (eventIDIndexes_.count(id) != 0) {
    return Error::WithCause(fmt::format("{}: {}", api::ErrDuplicateID.message(), id.String()), api::ErrDuplicateID);
  }
  envelope::MessageChunkWriter w = envelope::NewMessageChunkWriterWithID(eventType, api::Checksum(), id);
  if (auto err = builder_->Add(w.message)) return err;
  // Types a, b, a take slots 0, 1, 2, and a keeps pointing to 0. Slots are emptied but never
  // erased, so stored indexes stay valid.
  eventIndexes_.emplace(eventType, writers_.size());  // the first of a type keeps its place
  eventIDIndexes_[id] = writers_.size();
  writers_.emplace_back(std::move(w));
  eventIDs_.push_back(id);
  return Error();
}

Result<api::UUID> EnvelopeSender::AddEvent(const std::string& eventType) {
  auto id = api::UUIDV4();
  if (!id.ok()) return id.error();
  std::lock_guard lk(mu_);
  if (auto err = addEventWithID(*id, eventType)) return err;
  return *id;
}

Error EnvelopeSender::AddEventWithID(const api::UUID& id, const std::string& eventType) {
  std::lock_guard lk(mu_);
  return addEventWithID(id, eventType);
}

// Runs once per sender, under mu_, from the first write to an open event.
void EnvelopeSender::startSending() {
  noItems_ = false;
  auto t = std::make_shared<Task>();
  auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
  t->ctx = ctx;
  t->cancel = cancel;
  {
    std::lock_guard lk(cancelMu_);
    stopSend_ = cancel;
    // Cancel may have come before stopSend_ was set. With both sides under cancelMu_, either
    // Cancel finds the function or this line finds the flag.
    if (cancelled_) cancel(envelope::ErrEmissionCanceled);
  }
  std::promise<Error> p;
  t->result = p.get_future();
  // The thread works on copies and never touches the sender or mu_, which lets Close and Cancel
  // wait for it while holding that lock.
  t->th = std::thread([p = std::move(p), ctx = ctx, env = builder_, maxSize = maxSize_, maxDelay = maxDelay_,
                       maxItems = maxItems_, send = sendEnvelope_]() mutable {
    p.set_value(SendEnvelope(ctx, env, maxSize, maxDelay, maxItems, send));
  });
  task_ = std::move(t);
}

Error EnvelopeSender::writeItems(size_t index, const std::vector<std::string>& items) {
  auto& w = writers_[index];
  if (!w) return Error::New(fmt::format("Event is closed: {}", eventIDs_[index].String()));
  // Started before the first write, since a write may wait for room that only the sending task
  // makes. An empty item list starts it as well.
  if (noItems_) startSending();
  Error first;
  for (const auto& item : items) {
    // A failed item does not stop the ones after it; the first error is what the caller gets.
    if (auto err = w->writer->Write(item); err && !first) first = err;
  }
  return first;
}

Error EnvelopeSender::AddItems(const std::string& eventType, const std::vector<std::string>& items) {
  std::lock_guard lk(mu_);
  auto it = eventIndexes_.find(eventType);
  if (it == eventIndexes_.end()) throw std::logic_error("Invalid eventType");
  return writeItems(it->second, items);
}

Error EnvelopeSender::AddEventItems(const api::UUID& id, const std::vector<std::string>& items) {
  std::lock_guard lk(mu_);
  auto it = eventIDIndexes_.find(id);
  if (it == eventIDIndexes_.end()) throw std::logic_error("Invalid event id");
  return writeItems(it->second, items);
}

Error EnvelopeSender::CloseEvent(const api::UUID& id, api::Checksum /*checksum*/) {
  std::lock_guard lk(mu_);
  auto it = eventIDIndexes_.find(id);
  if (it == eventIDIndexes_.end()) throw std::logic_error("Invalid event id");
  auto& w = writers_[it->second];
  if (!w) return Error();  // closing a closed event changes nothing
  // Closing does not start the sending: if every event is closed without a write, Close still
  // sends the single close request.
  Error err = w->writer->Close();
  w.reset();
  return err;
}

// Call once per task, with mu_ held: the future gives its result a single time, and the thread is
// joined here.
Error EnvelopeSender::waitTask() {
  Error err = task_->result.get();
  task_->th.join();
  return err;
}

void EnvelopeSender::Cancel() {
  // A writer waiting for the send to make room holds the lock: the end of
  // the send fails its message, which lets it go.
  {
    std::lock_guard lk(cancelMu_);
    cancelled_ = true;
    if (stopSend_) stopSend_(envelope::ErrEmissionCanceled);
  }
  std::lock_guard lk(mu_);
  // A frozen envelope cannot fail any more: its open events must, or the
  // sending task would wait on them for ever.
  for (auto& w : writers_) {
    if (w) w->message->CloseWithError(envelope::ErrEmissionCanceled);
  }
  builder_->CloseWithError(envelope::ErrEmissionCanceled);
  // No task exists if nothing was written. Otherwise its result is dropped, since the cancellation
  // is already known to the caller.
  if (task_ && task_->th.joinable()) {
    task_->cancel(envelope::ErrEmissionCanceled);
    waitTask();
  }
}

Error EnvelopeSender::Close() {
  std::lock_guard lk(mu_);
  builder_->Close();
  for (auto& w : writers_) {
    // Each open message must end before the wait below, because the task reads until they all do.
    if (w) w->writer->Close();
    w.reset();
  }
  if (noItems_) {
    SendResult r = sendEnvelope_(Context::Background(), nullptr);
    // The only place status_ is set; after a real send it stays NOSTATUS and the outcome is in the
    // returned error.
    status_ = r.err ? vesk::EnvelopeAck::ERROR : r.status;
    return r.err;
  }
  Error err = waitTask();
  // The task is over by now; this just ends the context it was given.
  task_->cancel(Error());
  return err;
}

vesk::EnvelopeAck_ReceptionStatus EnvelopeSender::Status() {
  std::lock_guard lk(mu_);
  return status_;
}

}  // namespace vesk::client
