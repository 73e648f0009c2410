#pragma once
// A served actor at run time: what the actor's code may do (end a job,
// send on an output, close an output) and Subscribe, which puts the actor
// on the bus: its ActorAgent Process requests, run one at a time on its
// own worker, the sentinel's surveys, and the ready announcement.
//
//   auto sub = actor->Subscribe([](std::shared_ptr<ActorProcessingContext> ctx) {
//     ... ; return vesk::utils::Error();   // SUCCESS is reported
//   });
//   ...
//   (*sub)->Unsubscribe();
//
// An emitter emits envelopes (emission.h):
//
//   auto response = actor->Request(ctx, env);
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/logger.h"
#include "client/options.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::busrpc {
class NatsConn;
class RPCWorkerPool;
class Subscription;
}  // namespace vesk::busrpc

namespace vesk::envelope {
class Envelope;
}  // namespace vesk::envelope

namespace vesk::api {
class Client;
class ActorAgentHandler;
}  // namespace vesk::api

namespace vesk::client {

class Client;
class ActorProcessingContext;
class Emission;
class Settings;
struct Connection;

// Runs one job; an error ends it with ERROR unless the context was ended
// or detached (then it is only logged).
using ActorProcessHandler = std::function<vesk::utils::Error(std::shared_ptr<ActorProcessingContext>)>;

class Subscription;

class Actor : public std::enable_shared_from_this<Actor> {
 public:
  using Status = vesk::ActorProcessingState_Status;

  api::UUID ID;
  std::string Name;
  vesk::Actor_Kind Kind = vesk::Actor_Kind_CONSUMER;
  ActorOptions Options;
  // The client's logger with "actor", "actor_id" and, when a service type
  // is configured, "service_type".
  logger::Logger Log;

  // None once the client is gone.
  std::shared_ptr<client::Client> GetClient() const { return client_.lock(); }

  // Ends a job through the processing-end delivery, persisted and retried
  // on a connection failure; that failure is still returned.
  vesk::utils::Error ProcessingEnd(const vesk::ProcessingContext& ctx, Status status,
                                   const std::vector<vesk::LogMessage>& messages) const;
  vesk::utils::Error ProcessingSuccess(const vesk::ProcessingContext& ctx) const;
  vesk::utils::Error ProcessingError(const vesk::ProcessingContext& ctx, const std::string& text) const;
  template <class... Args>
  vesk::utils::Error ProcessingErrorf(const vesk::ProcessingContext& ctx, fmt::format_string<Args...> f,
                                      Args&&... args) const {
    return ProcessingError(ctx, fmt::format(f, std::forward<Args>(args)...));
  }

  // One fragment on an output; a consumer gets ERROR and "A 'Consumer'
  // actor cannot emit to outputs" without any exchange.
  std::pair<vesk::EnvelopeAck_ReceptionStatus, vesk::utils::Error> SendEnvelope(
      const vesk::ProcessingContext& ctx, const std::string& output, const vesk::Envelope& fragment) const;
  // The same, given up once `cancel` ends (also while the broker is too busy).
  std::pair<vesk::EnvelopeAck_ReceptionStatus, vesk::utils::Error> SendEnvelope(
      const vesk::utils::Context& cancel, const vesk::ProcessingContext& ctx, const std::string& output,
      std::shared_ptr<const vesk::Envelope> fragment) const;
  // One fragment of one event made of the items (ForgeEnvelopeFromItems).
  std::pair<vesk::EnvelopeAck_ReceptionStatus, vesk::utils::Error> SendItems(
      const vesk::ProcessingContext& ctx, const std::string& output, const std::string& event_type,
      const std::vector<std::string>& items) const;
  // Closes an output (consumers included).
  std::pair<vesk::EnvelopeAck, vesk::utils::Error> CloseOutput(const vesk::ProcessingContext& ctx,
                                                               const std::string& output) const;

  // ---- Emissions (emission.cpp)
  // One fragment on an output (pctx: none for an emission), given up once
  // `cancel` ends; unlike SendEnvelope it does not refuse consumers. An
  // ERROR acknowledgement comes with its reason as the error.
  std::pair<vesk::EnvelopeAck_ReceptionStatus, vesk::utils::Error> SendFragment(
      const vesk::utils::Context& cancel, const vesk::ProcessingContext* pctx, const std::string& output,
      std::shared_ptr<const vesk::Envelope> fragment) const;
  // A started emission of env on "request" (request) or "default".
  std::shared_ptr<Emission> CustomEmission(const vesk::utils::Context& ctx, std::shared_ptr<envelope::Envelope> env,
                                           bool request);
  // Emits on "default" and returns once the broker accepted the whole
  // envelope; the send failure otherwise.
  vesk::utils::Result<std::shared_ptr<Emission>> Emit(const vesk::utils::Context& ctx,
                                                      std::shared_ptr<envelope::Envelope> env);
  // Emits on "request", waits for the end of the process and returns its
  // response envelope (still arriving); the first failure on the way.
  vesk::utils::Result<std::shared_ptr<envelope::Envelope>> Request(const vesk::utils::Context& ctx,
                                                                   std::shared_ptr<envelope::Envelope> env);

  // Puts the actor on the bus through the client's current connection;
  // "not connected" without one.
  vesk::utils::Result<std::unique_ptr<Subscription>> Subscribe(ActorProcessHandler handler);
  // The same on a given connection.
  vesk::utils::Result<std::unique_ptr<Subscription>> SubscribeOn(const Connection& conn,
                                                                 ActorProcessHandler handler);

  // Runs one request as the actor's agent does: builds the job's context,
  // calls the handler and settles the outcome. The returned error is the
  // error reply (only a bus-layer error record of the handler).
  vesk::utils::Error Process(const ActorProcessHandler& handler, const vesk::utils::Context& ctx,
                             const vesk::ActorProcessRequest& request,
                             const std::function<void(const vesk::ActorProcessingState&)>& send);

 private:
  friend std::shared_ptr<Actor> NewActor(const std::shared_ptr<client::Client>& client, const vesk::Actor& record,
                                         const std::string& service_type, const config::Value& settings);
  std::weak_ptr<client::Client> client_;
};

// The runtime actor of a configured actor; `client` may be none (tests).
// An ID other than empty or 16 bytes raises ErrInvalidUUID.
std::shared_ptr<Actor> NewActor(const std::shared_ptr<client::Client>& client, const vesk::Actor& record,
                                const std::string& service_type, const config::Value& settings);

// The actor on the bus, from Subscribe to Unsubscribe (once).
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Announces the actor leaving, removes both subscriptions, then closes
  // the worker pool with 1 s of grace (waiting for the running job); gives
  // the first removal failure.
  vesk::utils::Error Unsubscribe();
  void handleSurvey(const vesk::SurveyRequest& survey);

  const std::shared_ptr<Actor>& actor() const { return actor_; }

 private:
  friend class Actor;
  Subscription() = default;

  std::unique_ptr<busrpc::Subscription> processSub_;
  std::unique_ptr<busrpc::Subscription> surveySub_;
  std::shared_ptr<Actor> actor_;
  std::shared_ptr<busrpc::RPCWorkerPool> workers_;
  std::shared_ptr<api::ActorAgentHandler> handler_;
  std::shared_ptr<api::Client> api_;
  bool unsubscribed_ = false;
};

// The last step of a callback: stops a failure raised inside it and logs
// it ("Caught error"). Call from a catch (...) block.
void catchErrors(const logger::Logger& log);

// Wraps f so that a raised failure is stopped by catchErrors.
template <class F>
auto CatchingErrors(const logger::Logger& log, F&& f) {
  return [log, f = std::forward<F>(f)](auto&&... args) {
    try {
      f(std::forward<decltype(args)>(args)...);
    } catch (...) {
      catchErrors(log);
    }
  };
}

// A one-event fragment: a new event ID, index 1, the items and their
// checksum, in a fragment with a new envelope ID (last not set).
vesk::Envelope ForgeEnvelopeFromItems(const std::string& event_type, const std::vector<std::string>& items);
vesk::Envelope ForgeEnvelopeFromEvent(const vesk::Event& event);

}  // namespace vesk::client
