/*
 * Startup builds the list of running services that Shutdown walks and empties, so Shutdown is also
 * the clean-up after a failed Startup.
 */
#include "services/manager.h"

namespace vesk::services {

utils::Error Manager::Startup() {
  for (const auto& s : services) {
    std::string name = s->GetName();
    Log.Info().Msgf("Start service {}", name);
    if (BeforeStart) BeforeStart(name);
    if (utils::Error err = s->Startup()) {
      return utils::Error::WithCause("could not start service " + name + ": " + err.message(), err);
    }
    Log.Debug().Msgf("Started service {}", name);
    // Front insertion turns starts A, B, C into C, B, A; a service whose own Startup failed never
    // enters the list and so gets no Shutdown.
    running.insert(running.begin(), s);
  }
  return {};
}

utils::Error Manager::Shutdown() {
  utils::Error last;
  for (const auto& s : running) {
    std::string name = s->GetName();
    Log.Info().Msgf("Stop service {}", name);
    if (utils::Error err = s->Shutdown()) {
      Log.Error().Err(err).Str("service", name).Msg("error shutting down service");
      last = err;
    }
    Log.Debug().Msgf("Stopped service {}", name);
  }
  running.clear();
  return last;
}

}  // namespace vesk::services
