#pragma once
// The settings of the running daemon, filled by the serve command, and the
// errors of its schema check.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/password_limits.h"
#include "client/logger/logger.h"
#include "natsserver/options.h"
#include "utils/error.h"

namespace vesk::sentry {
class Hub;
}
namespace vesk::sqlmodel {
class DbMap;
}
namespace vesk::storage {
class AccountStorage;
class ActorStorage;
class EnvelopeStorage;
class JobStorage;
class LogStorage;
class PasswordStorage;
class PipelineStorage;
class ProcessStorage;
class SessionStorage;
}  // namespace vesk::storage

namespace vesk::server {

struct InstanceProperties {
  std::string Name;
  bool Production = false;
  std::string Logo;
};

struct SentinelOptions {
  std::chrono::nanoseconds SurveyOnlineStatusDelay{0};
};

// The two pools the storages are built on.
struct Pools {
  std::shared_ptr<sqlmodel::DbMap> Default;
  std::shared_ptr<sqlmodel::DbMap> ProcessStorage;
};

// How the server makes each storage on its pools. The serve command gives
// the SQL storages; a maker left empty leaves that storage absent (logged),
// for the storages this build does not have yet.
struct StorageFactory {
  template <class S>
  using Maker = std::function<std::shared_ptr<S>(const Pools&, const logger::BaseLogger&)>;
  Maker<storage::AccountStorage> Account;
  Maker<storage::PasswordStorage> Password;
  Maker<storage::ActorStorage> Actor;
  Maker<storage::PipelineStorage> Pipeline;
  Maker<storage::ProcessStorage> Process;
  Maker<storage::LogStorage> Log;
  Maker<storage::JobStorage> Job;
  Maker<storage::SessionStorage> Session;
  // One envelope storage design, "sql" or "sql-ng" (already checked).
  std::function<std::shared_ptr<storage::EnvelopeStorage>(const Pools&, const std::string& impl,
                                                          const logger::BaseLogger&)>
      Envelope;
};

struct Options {
  InstanceProperties Instance;
  std::string DatabaseDSN;
  uint32_t DatabaseLogFlags = 0;
  int DatabaseMaxConnections = 0;          // 0: 10
  int ProcessStorageDBMaxConnections = 0;  // 0: DatabaseMaxConnections / 3 + 1
  // File paths or PEM texts.
  std::string RootCA, ServerCert, ServerKey, ClientCA, ClientCAKey;
  double TLSTimeout = 0;
  std::string NATSHost;
  int NATSPort = 0;  // overwritten with the port in use once listening
  bool NATSDebug = false, NATSTrace = false;
  // How often client admission checks every open connection again, for the
  // account changes made outside this daemon; zero: only at this daemon's
  // own changes.
  std::chrono::nanoseconds RevalidateInterval{0};
  // The delays of failed password logins and the password checks' threads.
  auth::PasswordLimits PasswordLimits;
  bool StorageEnvelopeCache = false;
  int64_t StorageEnvelopeCacheMaxSize = 0;
  std::string StorageEnvelopeImpl, StorageEnvelopeFallback;
  bool ServeNATS = false, ServeBroker = false, ServeClientAPI = false, ServeDirector = false,
       ServeEnvelopeStorage = false, ServeControl = false, ServeMetrics = false, ServePostmortem = false,
       ServeProcessState = false, ServeRegistration = false, ServeSentinel = false;
  // Also needs Sentry: without a hub the error capture does not run.
  bool ServeSentryCapture = false;
  natsserver::Options GnatsdOptions;
  // The part of the envelope storage's and the broker's workers and
  // waiting places that one account's calls may take; 0 or 1: no share.
  double PoolAccountShare = 0;
  // Retrieve's bounds in bytes; 0: the envelope storage's defaults.
  int64_t RetrieveReaderAhead = 0, RetrieveAccountInFlight = 0;
  std::shared_ptr<const sentry::Hub> Sentry;
  logger::BaseLogger Logger;
  std::string MetricsHTTPHost;
  int MetricsHTTPPort = 0;
  bool MetricsMergeGlobal = false;
  std::chrono::nanoseconds MetricsDelayHint{0};
  SentinelOptions ServiceSentinel;
  StorageFactory Storages;
  // Called (from any thread, once per failure) when a service can no
  // longer do its work; the serve command then stops the daemon in order
  // and exits with status 1.
  std::function<void(const utils::Error&)> Stop;
  // For tests: called with each service's name before it starts.
  std::function<void(const std::string& service)> BeforeServiceStart;
};

// The database records another version than the newest embedded migration.
struct ErrDBNeedUpgrade : utils::ErrorNode {
  uint64_t CurrentVersion = 0;
  uint64_t RequiredVersion = 0;
  static utils::Error Make(uint64_t current, uint64_t required);
};
extern const utils::Error ErrDBNotVersionned;
extern const utils::Error ErrDBNotInitialized;

// A database failure with the note, when dsn is empty, that database.dsn
// is not set (libpq then uses its PG* variables and the local socket).
utils::Error NoteUnsetDSN(const std::string& dsn, const utils::Error& err);

}  // namespace vesk::server
