#pragma once
// The actor services that in-process clients of an environment may name:
// "fullenv.emitter" keeps the actor it serves (a test emits through it),
// "fullenv.consumer" collects every envelope its actors receive.
#include <memory>
#include <mutex>
#include <vector>

#include "client/actor.h"
#include "client/processing_context.h"
#include "client/services.h"
#include "client/settings.h"
#include "utils/error.h"

namespace vesk::fullenv {

class Emitter final : public client::ActorService,
                      public client::StartupShutdown,
                      public std::enable_shared_from_this<Emitter> {
 public:
  std::string TypeName() const override { return "*fullenv.Emitter"; }
  // Keeps the actor; the service is this object (made with make_shared).
  vesk::utils::Result<std::shared_ptr<client::ActorService>> Service(std::shared_ptr<client::Actor> actor,
                                                                    const client::Settings& settings);
  vesk::utils::Error Startup() override { return {}; }
  vesk::utils::Error Shutdown() override { return {}; }
  // The actor served last; none before.
  std::shared_ptr<client::Actor> Actor() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<client::Actor> actor_;
};

class Consumer final : public client::ActorService,
                       public client::ActorProcessService,
                       public std::enable_shared_from_this<Consumer> {
 public:
  std::string TypeName() const override { return "*fullenv.Consumer"; }
  // Keeps the actor; the service is this object (made with make_shared).
  vesk::utils::Result<std::shared_ptr<client::ActorService>> Service(std::shared_ptr<client::Actor> actor,
                                                                    const client::Settings& settings);
  // Reads the input "default" whole (within 1 s) and keeps it; the job
  // ends at once with "autosuccess", else it stays open (detached).
  vesk::utils::Error Process(std::shared_ptr<client::ActorProcessingContext> ctx) override;
  // The actor served last; none before.
  std::shared_ptr<client::Actor> Actor() const;
  // A copy of the envelopes received so far, in arrival order.
  std::vector<std::shared_ptr<vesk::Envelope>> Envelopes() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<client::Actor> actor_;
  std::vector<std::shared_ptr<vesk::Envelope>> envelopes_;
};

}  // namespace vesk::fullenv
