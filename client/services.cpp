/*
 * Keeps a table of factories by service type and takes an actor's service from creation to stop.
 * RegisterActorService fills the table; MakeActorService looks a factory up and runs it behind a
 * guard that turns what it raises into an error or a null service. StartupService then finds out
 * by dynamic_cast what the service can do, starts and subscribes it, and returns a RunningService
 * whose Shutdown undoes these steps in reverse. The table is shared by the whole process and
 * guarded by one mutex.
 */
#include "client/services.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "client/errors.h"
#include "client/settings.h"

namespace vesk::client {

using vesk::utils::Error;
using vesk::utils::Result;

namespace {

// Mostly written while the program starts; an environment runner also
// adds and removes its own types later, hence the lock.
std::map<std::string, NewActorServiceFunc>& Registry() {
  // Built on first use, since registrations run during static initialisation, when a
  // namespace-scope map here might not exist yet.
  static std::map<std::string, NewActorServiceFunc> registry;
  return registry;
}
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}

std::string Demangle(const char* name) {
  int status = 0;
  // The result is malloc'd, or null on failure, when the raw name is used; free accepts null too.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One malloc'd block holds the strings, so a single free releases them; if it is null, each
  // frame prints as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(names ? names[i] : "?");
  }
  std::free(names);
  return out;
}

// The process's default structured logger: plain JSON lines on standard
// error.
const logger::BaseLogger& DefaultLogger() {
  static const logger::BaseLogger log(logger::GetLogger(logger::LoggerOptions{}).logger);
  return log;
}

}  // namespace

std::string ActorService::TypeName() const { return Demangle(typeid(*this).name()); }

void RegisterActorService(const std::string& service_type, NewActorServiceFunc factory) {
  std::unique_lock lock(RegistryMu());
  // emplace leaves an existing entry alone, so the first factory stays in use when a second
  // registration is refused.
  auto [it, inserted] = Registry().emplace(service_type, std::move(factory));
  lock.unlock();
  if (!inserted) throw std::logic_error("ActorService '" + service_type + "' already registered");
}

bool UnregisterActorService(const std::string& service_type) {
  std::lock_guard lock(RegistryMu());
  return Registry().erase(service_type) > 0;
}

Result<std::shared_ptr<ActorService>> MakeActorService(const std::string& service_type,
                                                       const std::shared_ptr<Actor>& actor) {
  NewActorServiceFunc factory;
  {
    std::lock_guard lock(RegistryMu());
    // Copied out so that the factory runs without the lock: it may use the registry itself, and
    // UnregisterActorService cannot destroy it meanwhile.
    if (auto it = Registry().find(service_type); it != Registry().end()) factory = it->second;
  }
  if (!factory) {
    return Error::WithCause(fmt::format("{}: {}", ErrNoSuchActorServiceType.message(), service_type),
                            ErrNoSuchActorServiceType);
  }
  // The guard: the Must accessors raise their settings errors, and a
  // factory may raise anything.
  try {
    Settings settings = Settings::FromConfig(actor->Options.Service.Settings);
    Result<std::shared_ptr<ActorService>> made = factory(actor, settings);
    if (!made.ok()) {
      return Error::WithCause(fmt::format("could not initialize service '{}' for actor '{}': {}", service_type,
                                          actor->Name, made.error().message()),
                              made.error());
    }
    // Caught by the std::exception handler below, so a null service is logged like a raised
    // failure.
    if (!*made) throw std::logic_error("factory returned nil");
    return std::move(made).value();
  } catch (const vesk::utils::Exception& e) {
    if (e.error().Is(ErrSettings)) {
      return Error::WithCause(
          fmt::format("could not start service '{}' for actor '{}': {}", service_type, actor->Name, e.what()),
          e.error());
    }
    DefaultLogger().Error().Str("error", e.what()).Str("stack", StackTrace()).Msg("unexpected panic");
  } catch (const std::exception& e) {
    DefaultLogger().Error().Str("error", e.what()).Str("stack", StackTrace()).Msg("unexpected panic");
  } catch (...) {
    DefaultLogger().Error().Str("recovered", "unknown failure").Str("stack", StackTrace()).Msg("unexpected panic");
  }
  // A successful result that holds null: callers must check the pointer, or pass it to
  // StartupService, which refuses it.
  return std::shared_ptr<ActorService>();
}

Result<std::unique_ptr<RunningService>> StartupService(const std::shared_ptr<Actor>& actor,
                                                       std::shared_ptr<ActorService> svc) {
  auto rs = std::make_unique<RunningService>();
  rs->actorName = actor->Name;
  rs->svc = svc;
  rs->log = actor->Log;
  bool known = false;
  // A cast across to an unrelated base, decided by the object's real type. A null svc gives null
  // here and below, and so ends as unknown.
  if (auto* ss = dynamic_cast<StartupShutdown*>(svc.get())) {
    known = true;
    rs->log.Debug().Msg("Actor service is a StartupShutdown, calling Startup()");
    // On failure startupShutdown is still unset, and the service's Shutdown is not called.
    if (auto err = ss->Startup()) return err;
    rs->startupShutdown = ss;
  }
  // Comes after Startup, so a service with both interfaces is not subscribed before it has
  // started.
  if (auto* ps = dynamic_cast<ActorProcessService*>(svc.get())) {
    known = true;
    rs->log.Debug().Msg("Actor service is a ActorProcessService, registering.");
    // The subscription keeps the service alive through its handler.
    auto sub = actor->Subscribe([svc, ps](std::shared_ptr<ActorProcessingContext> ctx) { return ps->Process(ctx); });
    if (!sub.ok()) {
      // No subscription is held yet, so this just undoes a Startup that succeeded.
      rs->Shutdown();
      return sub.error();
    }
    rs->sub = std::move(sub).value();
  }
  if (!known) {
    return Error::New(fmt::format("Actor {} service ({}) implements no known interface. It cannot be started",
                                  actor->Name, svc ? svc->TypeName() : "<nil>"));
  }
  return rs;
}

Error RunningService::Shutdown() {
  // Unsubscribing comes first, while the service is still up. Both members are cleared afterwards,
  // so a second call does nothing.
  if (sub) {
    if (auto err = sub->Unsubscribe()) log.Error().Err(err).Msg("Error unsubscribing actor");
    sub.reset();
  }
  if (startupShutdown) {
    if (auto err = startupShutdown->Shutdown()) {
      log.Error().Err(err).Msgf("Error shutting down actor {}: {}", actorName, err.message());
    }
    startupShutdown = nullptr;
  }
  return Error();
}

}  // namespace vesk::client
