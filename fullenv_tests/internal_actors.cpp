// The internal actors of in-process clients, and their registration.
#include "fullenv_tests/internal_actors.h"

#include <chrono>

#include "fullenv_tests/fullenv.h"

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

// Gives in-process clients two named services, each backed by one object that its users share.
// SetupInternalActors registers a factory for each; when a factory runs, Service stores the actor
// it was given under the mutex and hands back that same object, so a later actor replaces the
// remembered one. Jobs for the consumer enter Process, which adds the received envelope to the
// list that Envelopes copies out.
Result<std::shared_ptr<client::ActorService>> Emitter::Service(std::shared_ptr<client::Actor> actor,
                                                               const client::Settings&) {
  std::lock_guard lock(mu_);
  actor_ = std::move(actor);
  return std::shared_ptr<client::ActorService>(shared_from_this());
}

std::shared_ptr<client::Actor> Emitter::Actor() const {
  std::lock_guard lock(mu_);
  return actor_;
}

Result<std::shared_ptr<client::ActorService>> Consumer::Service(std::shared_ptr<client::Actor> actor,
                                                                const client::Settings&) {
  std::lock_guard lock(mu_);
  actor_ = std::move(actor);
  return std::shared_ptr<client::ActorService>(shared_from_this());
}

std::shared_ptr<client::Actor> Consumer::Actor() const {
  std::lock_guard lock(mu_);
  return actor_;
}

std::vector<std::shared_ptr<vesk::Envelope>> Consumer::Envelopes() const {
  std::lock_guard lock(mu_);
  return envelopes_;
}

Error Consumer::Process(std::shared_ptr<client::ActorProcessingContext> ctx) {
  // The job's own actor: several actors may share this consumer.
  std::shared_ptr<client::Actor> actor = ctx->Actor ? ctx->Actor : Actor();
  const logger::Logger& log = actor ? actor->Log : ctx->Log;
  auto env = ctx->CompleteEnvelope("default", std::chrono::seconds(1));
  if (!env.ok()) {
    log.Error().Msgf("Error receiving envelope: {}", env.error().message());
    return env.error();
  }
  {
    // The lock covers the append alone. CompleteEnvelope may wait for up to a second, and Actor()
    // above takes this same non-recursive mutex, so holding it for the whole method would deadlock
    // when ctx->Actor is null.
    std::lock_guard lock(mu_);
    envelopes_.push_back(*env);
  }
  bool autosuccess = false;
  if (actor) {
    // Options come from the job's actor, so two actors on this consumer can differ in autosuccess.
    // The envelope is stored by now: an error here fails the job, yet Envelopes() still shows it.
    auto flag = client::Settings::FromConfig(actor->Options.Service.Settings).BoolD("autosuccess", false);
    if (!flag.ok()) return flag.error();
    autosuccess = *flag;
  }
  if (!autosuccess) ctx->Detach();
  return {};
}

Error FullEnv::SetupInternalActors() {
  emitter = std::make_shared<Emitter>();
  consumer = std::make_shared<Consumer>();
  // The factories capture these pointers and not this, so a registered service stays alive and
  // unchanged even if the members are later reassigned.
  std::shared_ptr<Emitter> e = emitter;
  std::shared_ptr<Consumer> c = consumer;
  client::RegisterActorService("fullenv.emitter",
                               [e](std::shared_ptr<client::Actor> actor, const client::Settings& settings)
                                   -> Result<std::shared_ptr<client::ActorService>> {
                                 return e->Service(std::move(actor), settings);
                               });
  actorServices.push_back("fullenv.emitter");
  client::RegisterActorService("fullenv.consumer",
                               [c](std::shared_ptr<client::Actor> actor, const client::Settings& settings)
                                   -> Result<std::shared_ptr<client::ActorService>> {
                                 return c->Service(std::move(actor), settings);
                               });
  actorServices.push_back("fullenv.consumer");
  return {};
}

}  // namespace vesk::fullenv
