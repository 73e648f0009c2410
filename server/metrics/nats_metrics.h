#pragma once
// The embedded NATS server's statistics as metrics: "nats_server_info" and
// twelve "nats_server_varz_*" values, registered without "instance_name".
// One statistics snapshot serves every reading for 25 ms, so a scrape asks
// the server once and its twelve values agree.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "natsserver/stats.h"

namespace vesk::natsserver {
class Server;
}

namespace vesk::server::metrics {

class NatsMetrics {
 public:
  // Asks for a fresh snapshot; none when the server cannot give one.
  using VarzSource = std::function<std::optional<natsserver::Stats>()>;
  static constexpr std::chrono::milliseconds kVarzCacheTime{25};

  // Makes and registers the 13 collectors (a clash raises). registry null:
  // the process-wide default registry. The server must outlive Close.
  static std::unique_ptr<NatsMetrics> New(natsserver::Server& server,
                                          std::shared_ptr<vesk::metrics::Registerer> registry = nullptr);
  // The same over any snapshot source, with the server's version text.
  static std::unique_ptr<NatsMetrics> New(VarzSource source, std::string version,
                                          std::shared_ptr<vesk::metrics::Registerer> registry = nullptr);
  ~NatsMetrics();  // Close
  NatsMetrics(const NatsMetrics&) = delete;
  NatsMetrics& operator=(const NatsMetrics&) = delete;

  // Drops the held snapshot and the source, and unregisters the
  // collectors; twice is harmless.
  void Close();

  // The snapshot for one reading: the held one while it is younger than
  // 25 ms, else a fresh one (then held); all zeros when the server cannot
  // give one (nothing is held, the next reading asks again).
  natsserver::Stats getVarz();

  const std::vector<std::shared_ptr<vesk::metrics::Collector>>& collectors() const { return collectors_; }

 private:
  NatsMetrics(VarzSource source, std::shared_ptr<vesk::metrics::Registerer> registry);
  std::shared_ptr<vesk::metrics::Collector> varzGauge(const std::string& suffix, const std::string& help,
                                                      std::function<double(const natsserver::Stats&)> read);
  std::shared_ptr<vesk::metrics::Collector> varzCounter(const std::string& suffix, const std::string& help,
                                                        std::function<double(const natsserver::Stats&)> read);

  // Shared with the collectors, so that a scrape still running when this
  // object goes away reads valid memory.
  struct VarzCache {
    VarzSource source;
    std::mutex m;  // guards the two below
    std::optional<natsserver::Stats> last;
    std::chrono::steady_clock::time_point expires{};
    natsserver::Stats Get();
  };

  std::shared_ptr<VarzCache> cache_;
  std::shared_ptr<vesk::metrics::Registerer> registerer_;
  std::vector<std::shared_ptr<vesk::metrics::Collector>> collectors_;
};

}  // namespace vesk::server::metrics
