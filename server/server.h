#pragma once
// The running daemon: its two database pools, the storages, the pipeline
// and process managers, the certificate authorities, the embedded NATS
// server with its client admission and the daemon's own connection, the
// services and the metrics. The serve command makes it with NewServer,
// calls Startup once and, after a signal, Shutdown.
#include <memory>
#include <string>
#include <vector>

#include "client/tools/openssl.h"
#include "server/options.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::auth {
class VeskAuth;
}
namespace vesk::busrpc {
class NatsConn;
}
namespace vesk::metrics {
class Collector;
class Gatherer;
class Registerer;
}  // namespace vesk::metrics
namespace vesk::natsserver {
class Server;
}
namespace vesk::pipeline {
class Manager;
}
namespace vesk::process {
class Manager;
}
namespace vesk::server::metrics {
class DaemonMetrics;
class MetricsServer;
class NatsMetrics;
}  // namespace vesk::server::metrics
namespace vesk::services {
class Manager;
}
namespace vesk::sqldb {
class DB;
}
namespace vesk::tools {
class NATSLogger;
}

namespace vesk::server {

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetLogger(const logger::BaseLogger& log);
  // On failure everything it started is stopped again. Start-up ends early
  // when ctx ends (the serve command's signals): every wait of it is
  // given up and the failure Is ctx's error.
  utils::Error Startup(const utils::Context& ctx = utils::Context::Background());
  // Stops what runs; safe on a partly started server. The pools and the
  // metrics endpoint end with the process.
  void Shutdown();
  std::shared_ptr<const sentry::Hub> GetSentryHub() const { return sentryHub; }

  // Steps of Startup, in order.
  utils::Error setupSQLDB();
  utils::Error checkDBVersion(const utils::Context& ctx = utils::Context::Background());
  utils::Error setupStorage();
  utils::Error setupStorageEnvelope();
  void setupManagers();
  utils::Error setupCrypto();
  utils::Error setupNATS();
  utils::Error StartNATS();
  utils::Error waitForNATS();
  // Lets clients other than the daemon's own connection in; until then
  // the client port refuses them as a daemon that is down would.
  utils::Error OpenNATS();
  void StopNATS();
  void setupMetrics();
  utils::Error setupServices(const utils::Context& ctx);
  utils::Error setupMetricsServer();
  void clearMetrics();

  utils::Result<int> getNATSPort() const;
  std::string NATSUrl() const;
  std::vector<std::string> CertNATSUrls() const;

  // Read-only views, for the services and for tests.
  const Options& options() const { return options_; }
  const std::string& AuthToken() const;
  const std::shared_ptr<busrpc::NatsConn>& NatsConn() const { return natsConn; }
  natsserver::Server* NatsServer() const { return natsServer.get(); }
  const std::shared_ptr<storage::EnvelopeStorage>& EnvelopeStorage() const { return envelopeStorage; }
  const std::shared_ptr<storage::AccountStorage>& AccountStorage() const { return accountStorage; }
  // The one whose status changes the core service publishes.
  const std::shared_ptr<storage::ProcessStorage>& ProcessStorage() const { return processStorage; }
  services::Manager* ServiceManager() const { return serviceManager.get(); }

 private:
  friend utils::Result<std::unique_ptr<Server>> NewServer(Options options);
  explicit Server(Options options);

  Options options_;
  std::shared_ptr<sqldb::DB> defaultDB, processStorageDB;
  Pools pools;
  std::shared_ptr<storage::AccountStorage> accountStorage;
  std::shared_ptr<storage::PasswordStorage> passwordStorage;
  std::shared_ptr<storage::ActorStorage> actorStorage;
  std::shared_ptr<storage::ActorStorage> roadActorStorage;  // actorStorage behind a cache of its records
  std::shared_ptr<storage::PipelineStorage> pipelineStorage;
  std::shared_ptr<storage::ProcessStorage> processStorage;
  std::shared_ptr<storage::EnvelopeStorage> envelopeStorage;
  std::shared_ptr<storage::LogStorage> logStorage;
  std::shared_ptr<storage::JobStorage> jobStorage;
  std::shared_ptr<storage::SessionStorage> sessionStorage;
  std::shared_ptr<process::Manager> processManager;
  std::shared_ptr<pipeline::Manager> pipelineManager;
  tools::X509Ptr rootCA, serverCert;
  tools::EVPKey serverKey;
  tools::X509Ptr clientCA;
  tools::EVPKey clientCAKey;
  std::shared_ptr<auth::VeskAuth> natsAuth;
  std::unique_ptr<natsserver::Server> natsServer;
  std::shared_ptr<busrpc::NatsConn> natsConn;
  std::unique_ptr<metrics::NatsMetrics> natsMetrics;
  std::unique_ptr<services::Manager> serviceManager;
  std::shared_ptr<const sentry::Hub> sentryHub;
  std::unique_ptr<metrics::MetricsServer> metricsServer;
  std::unique_ptr<metrics::DaemonMetrics> daemonMetrics;  // collectors and registerer
  std::shared_ptr<vesk::metrics::Gatherer> metricsGatherer;
  logger::BaseLogger log;
  // The given logger itself, for the parts that set a "component" of
  // their own (a line carries one).
  logger::BaseLogger baseLog;
  std::shared_ptr<tools::NATSLogger> natsLogger;
};

// Applies the pool defaults; never fails.
utils::Result<std::unique_ptr<Server>> NewServer(Options options);

// "server@3.0(veskd@3.5.0)"
std::string DaemonConnectionName();

}  // namespace vesk::server
