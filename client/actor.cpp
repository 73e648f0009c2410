/*
 * Puts an actor on the message bus, runs its jobs and sends its results. SubscribeOn opens a queue
 * subscription whose messages pass through Serve: a good request goes on to the generated handler,
 * the one-worker pool and then Actor::Process, which calls the user's handler and settles the
 * outcome. Unreadable tails and unknown methods are answered on their own paths. A second
 * subscription answers surveys, and the Subscription object owns both along with the pool.
 * Operations that go through the client look it up by weak pointer and give ErrNotConnected once
 * it is gone.
 */
#include "client/actor.h"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>

#include "client/api/busrpc/log.h"
#include "client/api/busrpc/pool.h"
#include "client/api/busrpc/request.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/checksum.h"
#include "client/api/log_fields.h"
#include "client/api/vesk.services.h"
#include "client/client.h"
#include "client/envelope_sender.h"
#include "client/processing_context.h"
#include "client/send_fragment.h"
#include "utils/text.h"

namespace vesk::client {

using namespace std::chrono_literals;
using vesk::utils::Error;
using vesk::utils::Result;

namespace {

// Both the subscription in SubscribeOn and the parsing in Serve are built on these two tokens, so
// they must keep matching what callers publish to.
constexpr std::string_view kPkgSubject = "vesk.default";
constexpr std::string_view kAgentToken = "actoragent";

// A random version-4 UUID; a random source that fails is fatal.
api::UUID NewV4() {
  auto id = api::UUIDV4();
  if (!id.ok()) {
    busrpc::LogLine("random source failed: " + id.error().message());
    std::abort();
  }
  return *id;
}

// Gives one line per frame, for at most 64 frames. If backtrace_symbols fails and returns null,
// each frame becomes "?", so the depth of the stack still shows.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(names ? names[i] : "?");
  }
  // One free is enough, since backtrace_symbols places the array and its strings in a single
  // block; a null pointer is accepted too.
  std::free(names);
  return out;
}

// The ActorAgent server of one actor.
class actorAgentServer : public api::ActorAgentServer {
 public:
  actorAgentServer(std::shared_ptr<Actor> actor, ActorProcessHandler handle)
      : actor_(std::move(actor)), handle_(std::move(handle)) {}

  Error Process(const vesk::utils::Context& ctx, const vesk::ActorProcessRequest& request,
                const std::function<void(const vesk::ActorProcessingState&)>& send) override {
    // The same handler_ object serves each request of the subscription, so whatever state it
    // captures carries over from one job to the next.
    return actor_->Process(handle_, ctx, request, send);
  }

 private:
  std::shared_ptr<Actor> actor_;
  ActorProcessHandler handle_;
};

// A Process request whose tail does not parse still goes through the pool
// and is answered, with a SERVER error, so the daemon's call ends at once
// instead of by its time-out.
void ServeBadTail(const busrpc::Msg& msg, const busrpc::MethodSubject& parsed, const Error& tail_err,
                  const std::shared_ptr<busrpc::RPCWorkerPool>& pool, const std::shared_ptr<busrpc::NatsConn>& nc) {
  busrpc::LogLine(fmt::format("ProcessHanlder: Process subject parsing failed: {}", tail_err.message()));
  auto req = std::make_shared<busrpc::RPCRequest>();
  req->context = pool->context();
  req->connection = nc;
  req->subject = msg.subject;
  req->reply_subject = msg.reply;
  // Starting point of the duration that after_reply observes once the reply is done.
  req->created_at = busrpc::RPCRequest::Clock::now();
  req->method_token = parsed.method;
  req->tail = parsed.tail;
  // The encoding token is what could not be read: answer in the default.
  req->encoding = std::string(busrpc::kProtobuf);
  // The check keeps index 0 from being read on an empty list; the parameter is then present but
  // empty.
  req->service_parameters["actorID"] = parsed.service_params.empty() ? "" : parsed.service_params[0];
  std::string text = "invalid subject tail: " + tail_err.message();
  // Runs later on the pool, after this function has returned, so the text is captured by value.
  // The null message with an error makes the reply an error reply.
  req->server_call = [text](const vesk::utils::Context&) -> busrpc::CallResult {
    return {nullptr, busrpc::NewRPCError(::busrpc::Error::SERVER, text)};
  };
  // Captures nothing and takes what it needs from the request. A reply that could not be sent is
  // counted on top of the outcome: with answered and succeeded both false, "sendreply_fail" and
  // "handler_fail" each go up by one.
  req->after_reply = [](const busrpc::RPCRequest& r, bool succeeded, bool answered) {
    const servicekit::ServiceMetrics& m = api::ActorAgentMetrics();
    if (!answered) m.serverRequests->WithLabelValues(r.method_token, r.encoding, "sendreply_fail").Inc();
    m.serverRequests->WithLabelValues(r.method_token, r.encoding, succeeded ? "success" : "handler_fail").Inc();
    m.serverHET->WithLabelValues(r.method_token)
        .Observe(servicekit::Seconds(busrpc::RPCRequest::Clock::now() - r.created_at));
  };
  if (auto err = pool->Enqueue(req)) {
    busrpc::LogPrefixed(fmt::format("Error queuing the request: {}", err.message()));
  }
}

// Any other method is refused with a CLIENT error, in the encoding the
// tail names when it names one.
void ServeUnknownName(const busrpc::Msg& msg, const busrpc::MethodSubject& parsed,
                      const std::shared_ptr<busrpc::NatsConn>& nc) {
  const servicekit::ServiceMetrics& m = api::ActorAgentMetrics();
  busrpc::LogLine(fmt::format("ActorAgentHandler: unknown name {}", vesk::utils::Quote(parsed.method)));
  auto req = std::make_shared<busrpc::RPCRequest>();
  req->connection = nc;
  req->subject = msg.subject;
  req->reply_subject = msg.reply;
  req->created_at = busrpc::RPCRequest::Clock::now();
  req->method_token = parsed.method;
  req->tail = parsed.tail;
  auto tail = busrpc::ParseMethodTail(0, parsed.tail);
  // Stays empty when the tail names no usable encoding, so the metric tells "none named" apart
  // from protobuf named explicitly, although both are answered in protobuf. A bare "foo" gives the
  // label "" and a protobuf reply.
  std::string label;
  req->encoding = std::string(busrpc::kProtobuf);
  if (tail.ok() && busrpc::ValidEncoding(tail->encoding) && !parsed.tail.empty()) {
    req->encoding = tail->encoding;
    label = tail->encoding;
  }
  m.serverRequests->WithLabelValues("ActorAgent", label, "name_fail").Inc();
  // Answered straight from the subscription callback rather than through the pool, so a running
  // job does not hold up or use up room for this refusal.
  if (auto err = req->Answer(nullptr, busrpc::NewRPCError(::busrpc::Error::CLIENT, "unknown name: " + parsed.method))) {
    busrpc::LogLine(
        fmt::format("ActorAgentHandler: ActorAgent handler failed to publish the response: {}", err.message()));
    // Counted under the method token, whereas the "name_fail" above is counted under "ActorAgent";
    // a failed publish therefore shows in both series.
    m.serverRequests->WithLabelValues(req->method_token, label, "handler_fail").Inc();
  }
  m.serverHET->WithLabelValues(req->method_token)
      .Observe(servicekit::Seconds(busrpc::RPCRequest::Clock::now() - req->created_at));
}

// Sorts one message by subject before the generated handler sees it. For
// "vesk.default.actoragent.ID.process.json" the service parameter is ID, the method is "process"
// and the tail is "json".
void Serve(const busrpc::Msg& msg, api::ActorAgentHandler& handler,
           const std::shared_ptr<busrpc::RPCWorkerPool>& pool, const std::shared_ptr<busrpc::NatsConn>& nc) {
  auto parsed = busrpc::ParseMethodSubject(kPkgSubject, 0, kAgentToken, 1, msg.subject);
  if (parsed.ok()) {
    // The method is checked before the tail, so an unknown method with a bad tail gets the CLIENT
    // error and not the SERVER one.
    if (parsed->method != "process") {
      ServeUnknownName(msg, *parsed, nc);
      return;
    }
    auto tail = busrpc::ParseMethodTail(0, parsed->tail);
    if (!tail.ok()) {
      ServeBadTail(msg, *parsed, tail.error(), pool, nc);
      return;
    }
  }
  // An unparsable subject (dropped) and a good request (decoded, queued)
  // are the generated handler's.
  handler.Handler(msg);
}

// Repeats the ready announcement when a survey asks for the online status and ignores other
// surveys. A failed call is logged and a raised failure is caught here, so neither gets out into
// the bus callback that runs this.
void AnswerSurvey(const Actor& actor, const api::Client& api, const vesk::SurveyRequest& survey) {
  try {
    if (!survey.onlinestatus()) return;
    if (auto err = api.Sentinel->ActorReady(actor.ID.String())) {
      actor.Log.Error().Err(err).Msg("Error calling 'ActorReady'");
    }
  } catch (...) {
    catchErrors(actor.Log);
  }
}

}  // namespace

// ---- Making an actor

std::shared_ptr<Actor> NewActor(const std::shared_ptr<client::Client>& client, const vesk::Actor& record,
                                const std::string& service_type, const config::Value& settings) {
  auto a = std::make_shared<Actor>();
  // Raises on an ID of the wrong length, before anything else of the record is taken over.
  a->ID = api::MustUUIDFromBytes(record.id());
  a->Name = record.name();
  a->Kind = record.kind();
  a->Options.Actor = record;
  a->Options.Service.Type = service_type;
  a->Options.Service.Settings = settings;
  // Stored as a weak pointer: an actor does not keep its client alive, which is why each operation
  // has to check GetClient.
  a->client_ = client;
  logger::Logger base = client ? client->Log() : logger::Logger();
  auto ctx = base.With().Str("actor", a->Name).Str("actor_id", a->ID.String());
  if (!service_type.empty()) ctx.Str("service_type", service_type);
  a->Log = logger::Logger(ctx.Logger());
  return a;
}

// ---- Operations

Error Actor::ProcessingEnd(const vesk::ProcessingContext& ctx, Status status,
                           const std::vector<vesk::LogMessage>& messages) const {
  // The strong pointer is held in a local so the client cannot be destroyed during the call. Only
  // the error half of the pair is passed on.
  auto c = GetClient();
  if (!c) return ErrNotConnected;
  return c->tryProcessingEnd(ctx, status, messages, true, ID).second;
}

Error Actor::ProcessingSuccess(const vesk::ProcessingContext& ctx) const {
  return ProcessingEnd(ctx, vesk::ActorProcessingState::SUCCESS, {});
}

Error Actor::ProcessingError(const vesk::ProcessingContext& ctx, const std::string& text) const {
  // The text travels as the single message of the ERROR state.
  return ProcessingEnd(ctx, vesk::ActorProcessingState::ERROR, {ErrorLogMessage(text)});
}

std::pair<vesk::EnvelopeAck_ReceptionStatus, Error> Actor::SendEnvelope(const vesk::ProcessingContext& ctx,
                                                                        const std::string& output,
                                                                        const vesk::Envelope& fragment) const {
  // Copies the fragment into shared ownership and passes a background context, so no caller can
  // cancel this variant.
  return SendEnvelope(vesk::utils::Context::Background(), ctx, output, std::make_shared<vesk::Envelope>(fragment));
}

std::pair<vesk::EnvelopeAck_ReceptionStatus, Error> Actor::SendEnvelope(
    const vesk::utils::Context& cancel, const vesk::ProcessingContext& ctx, const std::string& output,
    std::shared_ptr<const vesk::Envelope> fragment) const {
  // Tested before the client is looked up, so a consumer gets this ERROR even without a client.
  // Other kinds without one get NOSTATUS and ErrNotConnected.
  if (Kind == vesk::Actor_Kind_CONSUMER) {
    return {vesk::EnvelopeAck::ERROR, Error::New("A 'Consumer' actor cannot emit to outputs")};
  }
  auto c = GetClient();
  if (!c) return {vesk::EnvelopeAck::NOSTATUS, ErrNotConnected};
  SendResult r = c->SendEnvelopeFragment(cancel, ID, &ctx, output, std::move(fragment));
  return {r.status, r.err};
}

std::pair<vesk::EnvelopeAck_ReceptionStatus, Error> Actor::SendItems(const vesk::ProcessingContext& ctx,
                                                                     const std::string& output,
                                                                     const std::string& event_type,
                                                                     const std::vector<std::string>& items) const {
  return SendEnvelope(ctx, output, ForgeEnvelopeFromItems(event_type, items));
}

std::pair<vesk::EnvelopeAck, Error> Actor::CloseOutput(const vesk::ProcessingContext& ctx,
                                                       const std::string& output) const {
  auto c = GetClient();
  if (!c) return {vesk::EnvelopeAck(), ErrNotConnected};
  // The null fragment is what makes this a close rather than a send. There is no check of Kind, so
  // consumers may close outputs too.
  return sendEnvelopeFragment(*c, &ctx, output, nullptr, ID);
}

// ---- On the bus

Result<std::unique_ptr<Subscription>> Actor::Subscribe(ActorProcessHandler handler) {
  auto c = GetClient();
  if (!c) return ErrNotConnected;
  // Works on one snapshot, so the connection and the API checked here are the same ones
  // SubscribeOn uses.
  Connection conn = c->Snapshot();
  if (!conn.Conn || !conn.API) return ErrNotConnected;
  return SubscribeOn(conn, std::move(handler));
}

Result<std::unique_ptr<Subscription>> Actor::SubscribeOn(const Connection& conn, ActorProcessHandler handler) {
  if (!conn.Conn || !conn.API || !conn.API->Sentinel) return ErrNotConnected;
  // Uses new directly because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<Subscription> s(new Subscription());
  // Needs the actor to be owned by a shared_ptr already; std::shared_from_this throws otherwise.
  s->actor_ = shared_from_this();
  s->api_ = conn.API;
  // One job at a time, nobody waiting behind a second one for more than 1 s.
  s->workers_ = busrpc::NewRPCWorkerPool(vesk::utils::Context::Background(), 1, 0, 1s);
  auto server = std::make_shared<actorAgentServer>(s->actor_, std::move(handler));
  s->handler_ = std::make_shared<api::ActorAgentHandler>(s->workers_, conn.Conn, server);
  s->handler_->SetEncodings({std::string(busrpc::kProtobuf)});

  // Takes back a half-made subscription: removes what exists, closes the pool without grace and
  // sets unsubscribed_ so that the destructor does not repeat the work. No leaving announcement is
  // made, as the actor was not successfully announced as ready.
  auto undo = [&s](Error err) -> Result<std::unique_ptr<Subscription>> {
    s->processSub_.reset();
    s->surveySub_.reset();
    s->workers_->ClosePool(0s);
    s->unsubscribed_ = true;
    return err;
  };

  const std::string id = ID.String();
  auto handler_ptr = s->handler_;
  auto pool = s->workers_;
  auto nc = conn.Conn;
  // The ">" matches one or more trailing tokens, so "process", "process.json" and unknown methods
  // all arrive and Serve has to tell them apart. The actor's ID doubles as the queue group:
  // subscribers sharing it split the requests, each request going to one of them.
  auto sub = conn.Conn->QueueSubscribe(fmt::format("{}.{}.{}.>", kPkgSubject, kAgentToken, id), id,
                                       [handler_ptr, pool, nc](busrpc::Msg m) { Serve(m, *handler_ptr, pool, nc); });
  if (!sub.ok()) return undo(sub.error());
  s->processSub_ = std::move(sub).value();

  // Weak pointers keep the survey callback from extending the life of the actor or the API; a
  // survey arriving after either is gone is ignored.
  std::weak_ptr<Actor> weak = s->actor_;
  std::weak_ptr<api::Client> weak_api = conn.API;
  auto survey = conn.API->Sentinel->SurveySubscribe([weak, weak_api](vesk::SurveyRequest r) {
    auto a = weak.lock();
    auto api = weak_api.lock();
    if (a && api) AnswerSurvey(*a, *api, r);
  });
  if (!survey.ok()) return undo(survey.error());
  s->surveySub_ = std::move(survey).value();

  // Comes last, so that readiness is announced only after both subscriptions were made. If it
  // fails, both are removed again.
  if (auto err = conn.API->Sentinel->ActorReady(id)) return undo(err);
  return s;
}

// Calls the handler, then reports at most one outcome for it. An exception from the handler is not
// caught here: it passes to the caller after end_request has run.
Error Actor::Process(const ActorProcessHandler& handler, const vesk::utils::Context& ctx,
                     const vesk::ActorProcessRequest& request,
                     const std::function<void(const vesk::ActorProcessingState&)>& send) {
  logger::Logger log(Log.With().Object("processing_context", api::LogObject(request.context())).Logger());
  std::weak_ptr<Actor> self = weak_from_this();
  auto pctx = std::make_shared<ActorProcessingContext>(
      request, ctx, shared_from_this(), log, send,
      [self](const vesk::ProcessingContext& pc, Status status, const std::vector<vesk::LogMessage>& messages) {
        auto a = self.lock();
        if (!a) return ErrNotConnected;
        return a->ProcessingEnd(pc, status, messages);
      });

  // However Process ends, the push function dies with the request.
  struct EndRequest {
    ActorProcessingContext& c;
    ~EndRequest() { c.RequestEnded(); }
  } end_request{*pctx};

  Error err = handler(pctx);
  // Both flags are read once the handler has returned, and decide whether the outcome is still
  // open. Neither set means it must be settled below; done means a state was already given;
  // detached means the job ends later.
  const bool done = pctx->IsDone();
  const bool detached = pctx->IsDetached();
  if (!err) {
    // A handler that simply returns without an error counts as SUCCESS. A detached job is left
    // open on purpose.
    if (!done && !detached) pctx->Done();
    return Error();
  }
  if (done) {
    log.Error().Msgf(
        "the handler returned an error after calling Error() or Done(), which is a forbidden behavior. Please "
        "check the handler implementation. The state that was sent is: {}, and the returned error is '{}'",
        pctx->CurrentState().ShortDebugString(), err.message());
    // Returns no error, since the caller already has a state for this job and an error reply would
    // contradict it.
    return Error();
  }
  if (detached) {
    log.Error().Msgf(
        "the handler returned an error after calling Detached(), which is a forbidden behavior. Please check the "
        "handler implementation. The returned error is '{}'",
        err.message());
    return Error();
  }
  // The bus layer's own refusals (too busy) go back as they are.
  if (busrpc::AsRPCError(err) != nullptr) return err;
  // Any other error becomes an ERROR state of the job, and the empty return value keeps it from
  // being sent a second time as an error reply.
  pctx->Error(err);
  return Error();
}

// ---- Subscription

Subscription::~Subscription() {
  // After Unsubscribe or a failed SubscribeOn there is nothing left to do. Otherwise the
  // subscriptions go before the pool, with no announcement and no grace for a running job.
  if (unsubscribed_) return;
  processSub_.reset();
  surveySub_.reset();
  if (workers_) workers_->ClosePool(0s);
}

Error Subscription::Unsubscribe() {
  if (unsubscribed_) return Error();
  // Set before any step that can fail, so a repeated call returns at once without an error and the
  // destructor does not start over.
  unsubscribed_ = true;
  // Announced while requests are still being received. A failure is logged but neither stops the
  // teardown nor appears in the returned error.
  if (auto err = api_->Sentinel->ActorLeaving(actor_->ID.String())) {
    actor_->Log.Error().Err(err).Msg("Error calling 'ActorLeaving'");
  }
  actor_->Log.Info().Msg("ActorLeaving called");
  Error first;
  if (processSub_) {
    first = processSub_->Unsubscribe();
    processSub_.reset();
  }
  if (surveySub_) {
    Error e = surveySub_->Unsubscribe();
    // Keeps the earlier failure: if both removals fail, the caller sees the one of the process
    // subscription.
    if (!first) first = e;
    surveySub_.reset();
  }
  // Closed only after the process subscription is removed, so the grace period is for work already
  // taken on.
  workers_->ClosePool(1s);
  return first;
}

// Gives a survey the same answer as the bus callback, but with the pointers this object owns, so
// it must not outlive them.
void Subscription::handleSurvey(const vesk::SurveyRequest& survey) { AnswerSurvey(*actor_, *api_, survey); }

// ---- Helpers

void catchErrors(const logger::Logger& log) {
  // Reads the exception being handled, so it depends on running inside a catch block. The logged
  // stack is that of the catching code: the frames that raised the failure are already unwound.
  Error err = vesk::utils::ErrorFromException(std::current_exception());
  log.Error().Str("error", err.message()).Str("stack", StackTrace()).Msg("Caught error");
}

vesk::Envelope ForgeEnvelopeFromItems(const std::string& event_type, const std::vector<std::string>& items) {
  api::UUID id = NewV4();
  // The checksum starts from the event's ID and type, then takes in each item in order. For "a"
  // and "bc" it is updated twice and itemcount is 2; with no items the starting value is used and
  // itemcount is 0.
  api::Checksum sum = api::EventChecksum(id, event_type);
  vesk::Event event;
  event.set_id(id.ToBytes());
  event.set_type(event_type);
  event.set_index(1);
  for (const auto& item : items) {
    sum = sum.Update(item);
    event.add_items(item);
  }
  event.set_itemcount(items.size());
  event.set_checksum(sum.AsUint32());
  return ForgeEnvelopeFromEvent(event);
}

vesk::Envelope ForgeEnvelopeFromEvent(const vesk::Event& event) {
  vesk::Envelope env;
  env.set_id(NewV4().ToBytes());
  // The event's ID is listed beside the event itself and has to match it, so it is copied from the
  // event rather than made anew; only the envelope gets a fresh ID.
  env.add_eventids(event.id());
  *env.add_events() = event;
  env.set_last(false);
  return env;
}

}  // namespace vesk::client
