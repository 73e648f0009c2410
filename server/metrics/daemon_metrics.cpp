/*
 * Setup wraps the chosen registry so that the instance label is added to whatever is registered
 * through it, then registers an information gauge and one statistics collector per database pool.
 * The returned object keeps both the wrapper and the collectors, which Clear needs to take them
 * out again.
 */
#include "server/metrics/daemon_metrics.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "metrics/value.h"
#include "sentry/hub.h"
#include "server/metrics/pool_collector.h"
#include "version/version.h"

namespace vesk::server::metrics {

namespace vm = vesk::metrics;

std::string Hostname(const logger::BaseLogger& log) {
  // One byte more than the call may fill, and zeroed: a truncated name, which gethostname may
  // leave unterminated, still ends in a null.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    log.Error().Msgf("Could not get hostname: {}", std::strerror(errno));
    return "unknown";
  }
  return buf;
}

DaemonMetrics DaemonMetrics::Setup(const SetupOptions& opts) {
  DaemonMetrics m;
  std::string hostname = Hostname(opts.log);
  std::shared_ptr<vm::Registerer> base = opts.registry;
  if (!base) base = vm::DefaultRegistry();
  m.registerer_ = vm::WrapRegistererWith({{"instance_name", opts.instance_name}}, base);

  std::string environment;
  if (opts.sentry && opts.sentry->client()) environment = opts.sentry->client()->options().environment;
  auto info = vm::NewGauge({.name = "vesk_server_info",
                            .help = "Informations about the vesk server",
                            .const_labels = {
                                {"version", std::string(version::Version)},
                                {"commit", std::string(version::Commit())},
                                {"protocol", std::string(kProtocolVersion)},
                                {"instance_production", opts.instance_production ? "true" : "false"},
                                {"hostname", hostname},
                                {"sentry_environment", environment},
                            }});
  // The value carries nothing; the information is in the labels.
  info->Set(1);

  m.collectors_ = {info, NewDBStatsCollector("default", opts.default_db),
                   NewDBStatsCollector("process-storage", opts.process_storage_db)};
  for (const auto& c : m.collectors_) {
    if (auto err = m.registerer_->Register(c)) {
      throw utils::Exception(utils::Error::Wrap("could not register the daemon metrics", err));
    }
  }
  return m;
}

// Unregisters through the same wrapper that registered, since the added label is part of what
// identifies a collector there. Emptying the list makes a second call do nothing.
void DaemonMetrics::Clear() {
  if (!registerer_) return;
  for (const auto& c : collectors_) registerer_->Unregister(c);
  collectors_.clear();
}

}  // namespace vesk::server::metrics
