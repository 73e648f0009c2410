#pragma once
// The sentinel service: marks an actor online when it announces itself
// ready and offline when it announces it leaves, lists every actor in
// batches, and asks all actors for their online status at start and then
// every SurveyOnlineStatusDelay.
#include <chrono>
#include <memory>

#include "services/base_service.h"
#include "storage/actor_storage.h"

namespace vesk::api {
class SentinelHandler;
}

namespace vesk::sentinel {

struct Settings {
  // The period of the survey; zero: only the survey at start.
  std::chrono::nanoseconds SurveyOnlineStatusDelay{0};
};

struct Options : services::Options, Settings {
  std::shared_ptr<storage::ActorStorage> ActorStorage;
};

// How many actors one ListActors reply carries at most.
inline constexpr size_t kListActorsBatch = 100;

class Service : public services::BaseService {
 public:
  Service(utils::Context ctx, Options o);
  ~Service() override;

  // Subscribes the Sentinel requests in "vesk.services.sentinel", publishes
  // the first survey and starts the periodic one.
  utils::Error Startup() override;
  // Ends the survey loop at once, then the framework's shutdown.
  utils::Error Shutdown() override;

 private:
  class Server;
  void publishSurvey();
  void surveyLoop(const utils::Context& ctx);

  Options o;
  std::shared_ptr<api::SentinelHandler> handler;
  // The loop's own end: the framework cancels the service context only
  // after its running tasks are done or its time-out passed.
  utils::Context::CancelFunc stopSurvey;
};

std::shared_ptr<Service> NewService(utils::Context ctx, Options o);

}  // namespace vesk::sentinel
