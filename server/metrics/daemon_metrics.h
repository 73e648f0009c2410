#pragma once
// The daemon's own metrics: "vesk_server_info" and the statistics of the
// two database pools, registered once per process with the constant label
// "instance_name" on each, and unregistered at shut-down.
//
//   auto m = DaemonMetrics::Setup({.instance_name = opts.Instance.Name, ...});
//   ... serve ...
//   m.Clear();
#include <memory>
#include <string>
#include <vector>

#include "client/logger/logger.h"
#include "metrics/registry.h"

namespace vesk::sentry {
class Hub;
}
namespace vesk::sqldb {
class DB;
}

namespace vesk::server::metrics {

// The value of the label "protocol": the bus protocol this daemon speaks.
inline constexpr std::string_view kProtocolVersion = "3.0";

struct SetupOptions {
  std::string instance_name;
  bool instance_production = false;
  // The error reporter; "sentry_environment" is its client's environment,
  // empty without a hub or a client.
  std::shared_ptr<const sentry::Hub> sentry{};
  // The "default" and "process-storage" pools.
  std::shared_ptr<sqldb::DB> default_db{};
  std::shared_ptr<sqldb::DB> process_storage_db{};
  // Where the metrics go; null: the process-wide default registry.
  std::shared_ptr<vesk::metrics::Registerer> registry{};
  // The daemon's logger (an unreadable host name is reported there).
  logger::BaseLogger log{};
};

class DaemonMetrics {
 public:
  DaemonMetrics() = default;

  // Builds the registerer that adds "instance_name", makes the information
  // gauge and the two pool collectors and registers them in that order. A
  // registration that clashes with an existing metric is a programming
  // error: it raises.
  static DaemonMetrics Setup(const SetupOptions& opts);
  // Unregisters the collectors (safe when Setup never ran, and twice).
  void Clear();

  // The registry wrapped with "instance_name": other daemon metrics (the
  // endpoint's own failure counter) are registered through it.
  const std::shared_ptr<vesk::metrics::Registerer>& registerer() const { return registerer_; }
  const std::vector<std::shared_ptr<vesk::metrics::Collector>>& collectors() const { return collectors_; }

 private:
  std::shared_ptr<vesk::metrics::Registerer> registerer_;
  std::vector<std::shared_ptr<vesk::metrics::Collector>> collectors_;
};

// The machine's host name, or "unknown" (logged at level error as "Could
// not get hostname: %s") when it cannot be read.
std::string Hostname(const logger::BaseLogger& log);

}  // namespace vesk::server::metrics
