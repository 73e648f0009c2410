#pragma once
// The metrics service: the bus-wide metrics of the daemon, in a registry of
// its own that the metrics endpoint serves: actors online, days left on
// the certificate authorities and the account certificates, process
// completion times, process counts and the storages' sizes. It also warns
// about certificates close to expiry, through the error reporter when
// there is one, else in the log. It reads the bus only as a client (actor
// events, process core events, the control services), so it runs only
// while the control service does.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "metrics/registry.h"
#include "metrics/summary.h"
#include "metrics/vec.h"
#include "services/base_service.h"
#include "services/metrics/clock.h"
#include "services/metrics/slow_collector.h"

namespace vesk {
class CoreEvent;
class Account;
}  // namespace vesk
namespace vesk::api {
class Client;
}
namespace vesk::control {
class Client;
}
namespace vesk::sentry {
class Hub;
}
namespace vesk::services::tools {
class ActorCache;
class ActorMap;
class PipelineCache;
struct ActorState;
}  // namespace vesk::services::tools

namespace vesk::metrics {

extern const utils::Error ErrNoCert;  // "account has not certificate"

struct Options {
  // ShutdownTimeout zero: 1 ms.
  services::Options Common;
  std::chrono::nanoseconds CertificateExpirationCheckInterval{0};     // 0: 60 s
  std::chrono::nanoseconds CertificateExpirationNotifyInterval{0};    // 0: 1 h
  std::chrono::nanoseconds CertificateExpirationWarningThreshold{0};  // 0: 28 days
  std::chrono::nanoseconds CertificateExpirationErrorThreshold{0};    // 0: 7 days
  // DER bytes; empty: no such certificate (no gauge, no warning).
  std::string ServerCA;
  std::string ClientCA;
  // Null without Sentry.
  std::shared_ptr<const sentry::Hub> Hub;
  std::chrono::nanoseconds MetricsDelayHint{0};
  // The slow collectors' clock; null: the steady clock.
  std::shared_ptr<Clock> CollectorClock;
};

class Service : public services::BaseService {
 public:
  Service(const utils::Context& ctx, Options o, std::shared_ptr<Registry> registry);
  ~Service() override;

  utils::Error Startup() override;
  utils::Error Shutdown() override;

  // The service's registry, for the metrics endpoint.
  std::shared_ptr<Gatherer> GetGatherer() const { return registry_; }
  const Options& Opts() const { return opts_; }

  // Steps, open for tests.
  void handleCoreEventsProcess(const vesk::CoreEvent& ev);
  void updateActorOnlineStatus(const services::tools::ActorState& state);
  void updateAllCertificateExpiration();
  void checkForExpirationNotify();
  void notifyCertificate(const std::string& name, std::chrono::system_clock::time_point valid_until);

 private:
  friend utils::Result<std::shared_ptr<Service>> NewService(const utils::Context& ctx, Options o);
  void run();
  void updateAccountDaysToCertificateExpiration(const vesk::Account& account);
  // Releases what Startup set up so far.
  utils::Error release();

  Options opts_;
  std::optional<std::chrono::system_clock::time_point> serverCAValidNotAfter_, clientCAValidNotAfter_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<control::Client> control_;
  std::unique_ptr<services::tools::ActorMap> actorMap_;
  std::shared_ptr<services::tools::PipelineCache> pipelines_;
  std::shared_ptr<services::tools::ActorCache> actors_;

  std::shared_ptr<GaugeVec> actorOnline_;
  std::shared_ptr<GaugeVec> accountDays_;
  std::shared_ptr<GaugeVec> serverDays_;
  std::shared_ptr<SummaryVec> completionTime_;
  std::shared_ptr<SlowCollector> processCount_, envelopeStorageMetrics_, logStorageMetrics_;
  std::vector<std::shared_ptr<Collector>> registered_;
  uint64_t closeMapOnDone_ = 0;
};

// Applies the defaults and reads the two certificates: one that does not
// parse is logged ("Could not parse server ca", "Could not parse client
// ca") and returned.
utils::Result<std::shared_ptr<Service>> NewService(const utils::Context& ctx, Options o);

// Time left until valid_until, in days (negative once past).
double DaysLeft(std::chrono::system_clock::time_point valid_until,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The end of validity of a PEM certificate of an account: ErrNoCert
// without one, "could not parse account <name> certificate: ..." when it
// does not read.
utils::Result<std::chrono::system_clock::time_point> accountCertificateValidUntil(const vesk::Account& account);

}  // namespace vesk::metrics
