#pragma once
// The process-wide registry of actor services: each program registers its
// factories under a service type name while it starts ("demo.relay",
// "http.webhook"); a client makes one service per configured actor from
// them, starts it and stops it.
//
//   static const vesk::client::ActorServiceRegistration reg(
//       "demo.relay", [](std::shared_ptr<Actor> a, const Settings& s)
//           -> vesk::utils::Result<std::shared_ptr<ActorService>> { ... });
#include <functional>
#include <memory>
#include <string>

#include "client/actor.h"
#include "client/logger/logger.h"
#include "utils/error.h"

namespace vesk::client {

class Settings;

// Any value a factory makes; usable when it also derives from
// StartupShutdown, ActorProcessService, or both.
class ActorService {
 public:
  virtual ~ActorService() = default;
  // The name in "implements no known interface" texts; by default the
  // dynamic type's own.
  virtual std::string TypeName() const;
};

class ActorProcessService {
 public:
  virtual ~ActorProcessService() = default;
  virtual vesk::utils::Error Process(std::shared_ptr<ActorProcessingContext> ctx) = 0;
};

class StartupShutdown {
 public:
  virtual ~StartupShutdown() = default;
  virtual vesk::utils::Error Shutdown() = 0;
  virtual vesk::utils::Error Startup() = 0;
};

// May read its settings with the raising Must accessors: a raised
// settings error becomes MakeActorService's error.
using NewActorServiceFunc = std::function<vesk::utils::Result<std::shared_ptr<ActorService>>(
    std::shared_ptr<Actor> actor, const Settings& settings)>;

// Stores a factory; a name registered twice raises "ActorService '<name>'
// already registered" (a programming fault, at start). Call only while the
// program starts, before any client runs.
void RegisterActorService(const std::string& service_type, NewActorServiceFunc factory);

// Removes a type (a program's own, added after start); whether it was
// there. Services already made from it keep running.
bool UnregisterActorService(const std::string& service_type);

// Registers at static initialisation.
struct ActorServiceRegistration {
  ActorServiceRegistration(const std::string& service_type, NewActorServiceFunc factory) {
    RegisterActorService(service_type, std::move(factory));
  }
};

// The service of an actor from the factory of its type:
// "no such actor service type: <type>" for an unknown type,
// "could not initialize service '<type>' for actor '<name>': <err>" for a
// returned error, "could not start service '<type>' for actor '<name>':
// <err>" for a raised settings error. Any other raised failure is logged
// ("unexpected panic", with the stack) and gives no service and no error.
vesk::utils::Result<std::shared_ptr<ActorService>> MakeActorService(const std::string& service_type,
                                                                   const std::shared_ptr<Actor>& actor);

// A started actor service.
struct RunningService {
  std::string actorName;
  std::shared_ptr<ActorService> svc;
  StartupShutdown* startupShutdown = nullptr;  // set once its Startup succeeded
  std::unique_ptr<Subscription> sub;           // set once subscribed
  logger::Logger log;

  // Unsubscribes, then shuts the service down; failures are only logged.
  vesk::utils::Error Shutdown();
};

// Starts the service (its Startup, then its Process subscription), or
// fails with "Actor <name> service (<type>) implements no known
// interface. It cannot be started".
vesk::utils::Result<std::unique_ptr<RunningService>> StartupService(const std::shared_ptr<Actor>& actor,
                                                                   std::shared_ptr<ActorService> svc);

}  // namespace vesk::client
