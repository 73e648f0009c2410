/*
 * Assembles the daemon from its options and runs its life from start to stop. Startup opens the
 * database pools, checks the schema version, then builds the storages, the managers on top of
 * them, the certificates, the NATS server and the services, which reach each other through shared
 * member pointers filled in that order. A storage with no maker stays a null pointer, and later
 * steps test these pointers to decide what can run. Clients are let in last, after the services
 * have started. A failing step ends in Shutdown, which copes with a half-built server because it
 * tests what exists before stopping it.
 */
#include "server/server.h"

#include "auth/vesk_auth.h"
#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/pool.h"
#include "client/tools/keys.h"
#include "client/tools/nats_logger.h"
#include "migration/migration.h"
#include "natsserver/server.h"
#include "pipeline/manager.h"
#include "process/process.h"
#include "sentry/hub.h"
#include "server/metrics/daemon_metrics.h"
#include "server/metrics/endpoint.h"
#include "server/metrics/nats_metrics.h"
#include "services/broker/service.h"
#include "services/clientapi/clientapi.h"
#include "services/control/service.h"
#include "services/core/service.h"
#include "services/director/service.h"
#include "services/envelopestorage/service.h"
#include "services/manager.h"
#include "services/metrics/service.h"
#include "services/postmortem/service.h"
#include "services/processstate/service.h"
#include "services/registration/registration.h"
#include "services/sentinel/sentinel.h"
#include "services/sentrycapture/service.h"
#include "services/tools/record_caches.h"
#include "storage/cache/cache.h"
#include "storage/metrics/metrics.h"
#include "storage/sql/db/db.h"
#include "storage/sql/db/logger_sink.h"
#include "storage/sql/model/dbmap.h"
#include "storage/sql/model/model.h"
#include "storage/withfallback/withfallback.h"

namespace vesk::server {

using utils::Error;

// Only stores the options; NewServer adds the loggers and the Sentry hub, and Startup does the
// rest. The destructor does not call Shutdown, so an orderly stop needs that call first.
Server::Server(Options options) : options_(std::move(options)) {}
Server::~Server() = default;

utils::Result<std::unique_ptr<Server>> NewServer(Options options) {
  // The order matters: the second default is worked out from the first once that is settled. With
  // both at 0 the pools get 10 and 10 / 3 + 1 = 4 connections; with 20 set for the first, the
  // second gets 7.
  if (options.DatabaseMaxConnections == 0) options.DatabaseMaxConnections = 10;
  if (options.ProcessStorageDBMaxConnections == 0) {
    options.ProcessStorageDBMaxConnections = options.DatabaseMaxConnections / 3 + 1;
  }
  // The options are moved away here, so the lines below read them from the new server.
  std::unique_ptr<Server> s(new Server(std::move(options)));
  s->sentryHub = s->options_.Sentry;
  s->SetLogger(s->options_.Logger);
  return s;
}

// Keeps the logger in three forms: untagged for parts that add their own tags, tagged for the
// daemon's own lines, and wrapped for the NATS server. setupNATS hands natsLogger on, so a later
// call here does not change what a running NATS server logs to.
void Server::SetLogger(const logger::BaseLogger& l) {
  baseLog = l;
  log = l.With().Str("component", "vesk").Logger();
  natsLogger = std::make_shared<tools::NATSLogger>(l.With().Str("component", "gnatsd").Logger());
}

const std::string& Server::AuthToken() const {
  // The function returns a reference, so the case without NATS needs a string that outlives the
  // call. StopNATS keeps natsAuth, so the token stays readable after a stop.
  static const std::string none;
  return natsAuth ? natsAuth->AuthToken : none;
}

namespace {

// Callers pass the untagged base logger, so a line carries one component tag; dbname tells the two
// pools apart.
std::shared_ptr<sqldb::LogSink> SQLLogger(const logger::BaseLogger& log, const char* name) {
  return std::make_shared<sqldb::LoggerSink>(log.With().Str("component", "sql").Str("dbname", name).Logger());
}

// The DER bytes of a certificate; empty without one.
std::string CertDER(X509* cert) {
  if (cert == nullptr) return {};
  // A null pointer makes i2d_X509 allocate the buffer itself, which must then go back through
  // OPENSSL_free once its bytes are copied.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Opens two separate pools on the same DSN, so that process storage work and the rest do not take
// each other's connections. With the default sizes that is up to 14 connections, plus one while
// checkDBVersion runs.
utils::Error Server::setupSQLDB() {
  auto open = [&](const char* name, int max, std::shared_ptr<sqldb::DB>& db, std::shared_ptr<sqlmodel::DbMap>& map) {
    // A pool that is already open is kept, so a repeated call opens only what is missing.
    if (db) return Error();
    auto r = sqldb::NewDB("postgres", options_.DatabaseDSN, max, options_.DatabaseLogFlags, SQLLogger(baseLog, name));
    if (!r.ok()) {
      log.Error().Msgf("Cannot connect to the database.Got err {}", r.error().message());
      return r.error();
    }
    db = *r;
    map = std::make_shared<sqlmodel::DbMap>(db, sqlmodel::NewModel());
    return Error();
  };
  if (auto err = open("default", options_.DatabaseMaxConnections, defaultDB, pools.Default)) return err;
  return open("process-storage", options_.ProcessStorageDBMaxConnections, processStorageDB, pools.ProcessStorage);
}

// Accepts the database only if its recorded version equals the newest embedded migration. A newer
// database is refused as well as an older one. A missing default pool is a mistake in the call
// order, not a database state, so it throws instead of returning an error.
utils::Error Server::checkDBVersion(const utils::Context& ctx) {
  if (!defaultDB) throw utils::Exception(Error::New("checkDBVersion needs the default pool"));
  auto db = sqldb::NewDB("postgres", options_.DatabaseDSN, 1, 0, SQLLogger(baseLog, "default"));
  if (!db.ok()) return db.error();
  // The check's own handle serves nothing afterwards.
  struct Closer {
    std::shared_ptr<sqldb::DB> db;
    ~Closer() { db->Close(); }
  } closer{*db};
  // Declared after closer and therefore destroyed before it: the handle is closed only once the
  // migration object is gone, on every return path.
  auto m = migration::New(*db, migration::Options{}, ctx);
  if (!m.ok()) return Error::Wrap("could not setup the migration", m.error());
  auto version = (*m)->Version(ctx);
  if (!version.ok()) {
    // No recorded version has two possible meanings, told apart below by counting tables; other
    // errors go back unchanged.
    if (!version.error().Is(migration::ErrNilVersion)) return version.error();
    m->reset();
    int64_t tables = 0;
    try {
      auto rows = defaultDB->Exec(ctx, "SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'");
      if (rows.size() > 0) tables = rows[0][0].as<int64_t>();
    } catch (...) {
      return Error::Wrap("error checking the database", utils::ErrorFromException(std::current_exception()));
    }
    // Two or more tables mean a schema in use without a version record; none or a single one still
    // counts as not initialized.
    return tables > 1 ? ErrDBNotVersionned : ErrDBNotInitialized;
  }
  const auto& source = (*m)->source();
  auto first = source.First();
  if (!first.ok()) return first.error();
  // The newest version is found by walking the source from its first entry until it reports that
  // no more follow. With versions 1, 2 and 5 the walk ends at 5, and a database at 4 gives
  // ErrDBNeedUpgrade with 4 and 5.
  uint64_t newest = *first;
  for (;;) {
    auto next = source.Next(newest);
    if (!next.ok()) {
      if (next.error().Is(migration::ErrNoMoreVersions)) break;
      return next.error();
    }
    newest = *next;
  }
  if (version->version != newest) return ErrDBNeedUpgrade::Make(version->version, newest);
  return Error();
}

utils::Error Server::setupStorage() {
  const StorageFactory& f = options_.Storages;
  // A missing maker is no error here: the pointer stays null, and setupManagers and setupServices
  // decide what that rules out.
  auto make = [&](const auto& maker, auto& out, const char* what) {
    if (maker) {
      out = maker(pools, log);
    } else {
      log.Warn().Str("storage", what).Msg("This build has no such storage; the services that need it cannot run");
    }
  };
  make(f.Account, accountStorage, "account");
  make(f.Password, passwordStorage, "password");
  make(f.Actor, actorStorage, "actor");
  // Fails for an envelope storage name that is not known; a storage that is merely absent passes
  // with a warning.
  if (auto err = setupStorageEnvelope()) return err;
  make(f.Pipeline, pipelineStorage, "pipeline");
  make(f.Process, processStorage, "process");
  // Records read again and again along an envelope's road are kept in
  // memory, within the bound other daemons' changes are seen in. Actors
  // only on the road (the broker, the processes' targets, the emitters'
  // questions on their envelopes' states): the other services read them
  // as stored, and their changes reach the road's cache at once.
  if (actorStorage) {
    // Must come before setupManagers, which gives roadActorStorage to the process manager. From
    // here on actorStorage is the uncached side of the pair, no longer the storage the maker
    // returned.
    auto actors = services::tools::NewActorRecordCaches(actorStorage);
    roadActorStorage = actors.cached;
    actorStorage = actors.uncached;
  }
  // Replaced in place, so the managers and services set up later all read processes through this
  // cache.
  if (processStorage) processStorage = services::tools::NewProcessRecordCache(processStorage);
  make(f.Log, logStorage, "log");
  make(f.Job, jobStorage, "job");
  make(f.Session, sessionStorage, "session");
  return Error();
}

// Stacks the envelope storage from the inside out: primary, fallback, cache, with a timer around
// each layer when metrics are on. For sql-ng with fallback sql and the cache enabled, a call
// passes the cache timer, the cache, the overall timer and the fallback layer, which holds the
// timed sql-ng and the timed sql storage.
utils::Error Server::setupStorageEnvelope() {
  // Without a metrics port wrapTimed returns its argument, so calls pay nothing for timing.
  const bool timed = options_.MetricsHTTPPort != 0;
  auto wrapTimed = [&](std::shared_ptr<storage::EnvelopeStorage> s, std::string name, std::string impl) {
    if (!timed) return s;
    return std::shared_ptr<storage::EnvelopeStorage>(std::make_shared<storage::metrics::EnvelopeStorage>(
        storage::metrics::StorageTimer{"envelope", std::move(name), std::move(impl)}, std::move(s)));
  };
  auto build = [&](const std::string& impl) -> utils::Result<std::shared_ptr<storage::EnvelopeStorage>> {
    // The name is checked before the maker, so a misspelled one such as sqlng stops the start even
    // where no maker is set. An unset name is built as sql.
    if (impl != "" && impl != "sql" && impl != "sql-ng") return Error::New("invalid envelope-storage type: " + impl);
    if (!options_.Storages.Envelope) return std::shared_ptr<storage::EnvelopeStorage>();
    return options_.Storages.Envelope(pools, impl.empty() ? "sql" : impl, log);
  };
  auto primary = build(options_.StorageEnvelopeImpl);
  if (!primary.ok()) return primary.error();
  std::shared_ptr<storage::EnvelopeStorage> fallback;
  if (!options_.StorageEnvelopeFallback.empty()) {
    auto fb = build(options_.StorageEnvelopeFallback);
    if (!fb.ok()) return fb.error();
    fallback = *fb;
  }
  // A fallback that was asked for but cannot be made leaves the whole envelope storage absent,
  // rather than running on the primary alone.
  if (!*primary || (!options_.StorageEnvelopeFallback.empty() && !fallback)) {
    log.Warn().Str("storage", "envelope").Msg("This build has no such storage; the services that need it cannot run");
    return Error();
  }
  auto s = wrapTimed(*primary, "default", options_.StorageEnvelopeImpl);
  if (fallback) {
    auto fb = wrapTimed(fallback, "fallback", options_.StorageEnvelopeFallback);
    s = wrapTimed(std::make_shared<storage::withfallback::EnvelopeStorage>(s, fb), "overall",
                  options_.StorageEnvelopeFallback);
  }
  if (options_.StorageEnvelopeCache) {
    // The cache goes on top of the primary and fallback together, so it holds results from either.
    s = wrapTimed(storage::cache::NewEnvelopeStorage(s, options_.StorageEnvelopeCacheMaxSize, log), "cache", "cache");
  }
  envelopeStorage = std::move(s);
  return Error();
}

// A manager whose storages are missing stays null. Having pipelineManager implies that
// actorStorage exists, so setupStorage has also set the roadActorStorage passed below.
void Server::setupManagers() {
  if (pipelineStorage && actorStorage) pipelineManager = std::make_shared<pipeline::Manager>(pipelineStorage, actorStorage);
  if (pipelineManager && processStorage) {
    processManager = std::make_shared<process::Manager>(pipelineManager, roadActorStorage, processStorage, baseLog);
  }
}

// Reads all five items before storing any, so a failure leaves the members as they were. Startup
// runs this even with NATS switched off, so the five are needed in every configuration. It must
// precede setupNATS and setupServices, which use the results.
utils::Error Server::setupCrypto() {
  auto root = tools::ReadPEMCertificate(options_.RootCA);
  if (!root.ok()) return root.error();
  auto cert = tools::ReadPEMCertificate(options_.ServerCert);
  if (!cert.ok()) return cert.error();
  auto key = tools::ReadPEMPrivateKey(options_.ServerKey);
  if (!key.ok()) return key.error();
  auto client = tools::ReadPEMCertificate(options_.ClientCA);
  if (!client.ok()) return client.error();
  auto client_key = tools::ReadPEMPrivateKey(options_.ClientCAKey);
  if (!client_key.ok()) return client_key.error();
  rootCA = std::move(*root);
  serverCert = std::move(*cert);
  serverKey = std::move(*key);
  clientCA = std::move(*client);
  clientCAKey = std::move(*client_key);
  return Error();
}

utils::Error Server::Startup(const utils::Context& ctx) {
  // Undoes whatever the earlier steps built, then passes the error on, so a caller that gets an
  // error has no half-started daemon left to stop.
  auto fail = [&](Error err) {
    Shutdown();
    return err;
  };
  // Between steps: a signal that came while a step could not see it.
  auto interrupted = [&] {
    // An empty Error tests as false, so the start goes on while the context is alive.
    if (!ctx.Done()) return Error();
    return Error::WithCause("start-up interrupted: " + ctx.Cause().message(), ctx.Err());
  };
  if (auto err = interrupted()) return fail(err);
  if (auto err = setupSQLDB()) return fail(NoteUnsetDSN(options_.DatabaseDSN, err));
  if (auto err = checkDBVersion(ctx)) {
    return fail(NoteUnsetDSN(options_.DatabaseDSN, Error::Wrap("could not check db version", err)));
  }
  if (auto err = interrupted()) return fail(err);
  if (auto err = setupStorage()) return fail(err);
  setupManagers();
  if (auto err = setupCrypto()) return fail(err);
  // NATS has to be up and the daemon connected before setupServices, which copies natsConn into
  // the options of the services.
  if (options_.ServeNATS) {
    if (auto err = setupNATS()) return fail(Error::Wrap("could not setup nats", err));
    if (auto err = StartNATS()) return fail(Error::Wrap("could not start nats", err));
  }
  if (auto err = interrupted()) return fail(err);
  setupMetrics();
  // The services live past start-up: their context is not the signals'.
  if (auto err = setupServices(utils::Context::Background())) {
    // No service has started yet, so NATS can go first here. The StopNATS inside Shutdown then
    // finds the server and the connection already released.
    StopNATS();
    return fail(err);
  }
  if (auto err = interrupted()) return fail(err);
  // Comes after setupServices, which sets the gatherer the endpoint serves, and before the
  // services start, so a port in use is reported while none of them runs yet.
  if (!metricsServer && options_.MetricsHTTPPort != 0) {
    if (auto err = setupMetricsServer()) return fail(err);
  }
  log.Info().Msg("Starting services");
  if (auto err = serviceManager->Startup()) return fail(err);
  if (auto err = interrupted()) return fail(err);
  // The client port opens last, so a client that gets in finds the services started.
  if (options_.ServeNATS) {
    if (auto err = OpenNATS()) return fail(Error::Wrap("could not open nats to clients", err));
  }
  return Error();
}

// Stops in the reverse direction of use: the services go before NATS because they talk over
// natsConn, and the envelope storage service holds a bare pointer to the NATS server. An error
// from the services is only logged, so the remaining steps still run.
void Server::Shutdown() {
  clearMetrics();
  if (serviceManager) {
    if (auto err = serviceManager->Shutdown()) log.Error().Msgf("Error shutting down services: {}", err.message());
  }
  if (options_.ServeNATS) StopNATS();
  if (sentryHub) {
    // Comes last, with up to one second, so that events captured while the services were stopping
    // can still be sent. The reset makes a second call skip this step.
    sentryHub->Flush(std::chrono::seconds(1));
    sentryHub.reset();
  }
}

// Runs with or without a metrics port. It needs the pools to be open, and setupMetricsServer later
// takes the registerer from the object made here.
void Server::setupMetrics() {
  metrics::SetupOptions o;
  o.instance_name = options_.Instance.Name;
  o.instance_production = options_.Instance.Production;
  o.sentry = sentryHub;
  o.default_db = defaultDB;
  o.process_storage_db = processStorageDB;
  o.log = log;
  daemonMetrics = std::make_unique<metrics::DaemonMetrics>(metrics::DaemonMetrics::Setup(o));
}

void Server::clearMetrics() {
  // Null when the start failed before setupMetrics.
  if (daemonMetrics) daemonMetrics->Clear();
}

utils::Error Server::setupMetricsServer() {
  metrics::EndpointOptions o;
  o.host = options_.MetricsHTTPHost;
  o.port = options_.MetricsHTTPPort;
  // Without the metrics service there is no gatherer; the endpoint still starts, told not to serve
  // metrics.
  o.serve_metrics = metricsGatherer != nullptr;
  o.merge_global = options_.MetricsMergeGlobal;
  o.global = metricsGatherer;
  o.registerer = daemonMetrics ? daemonMetrics->registerer() : nullptr;
  o.log = log;
  o.error_log_base = baseLog;
  metricsServer = std::make_unique<metrics::MetricsServer>(o);
  // A daemon without the endpoint its operator set would look healthy
  // while its metrics are missing.
  if (!metricsServer->Start()) {
    return Error::New("the metrics port " + std::to_string(options_.MetricsHTTPPort) + " cannot be used (" +
                      metricsServer->StartError() +
                      "): give 'metrics.http-port' (--metrics-http-port) a free port, or 0 for no metrics endpoint");
  }
  return Error();
}

// Creates the enabled services and adds them to the manager without starting them. Missing
// storages are handled in different ways: most services return an error that stops the daemon,
// core and director log a warning and are left out, and broker and envelopestorage are left out
// without a message.
utils::Error Server::setupServices(const utils::Context& ctx) {
  serviceManager = std::make_unique<services::Manager>(log);
  serviceManager->BeforeStart = options_.BeforeServiceStart;
  // Services tag their lines with "service", not the daemon's component.
  services::Options so;
  // Null when NATS is switched off. The services get copies of these common options, so a
  // connection made later would not reach them.
  so.Conn = natsConn;
  so.Logger = baseLog;
  // The services join this list in their start order, each behind its
  // switch, as they are built: sentrycapture (with a hub), core, sentinel,
  // postmortem, broker, clientapi, control, director, envelopestorage,
  // processstate, registration, metrics (with a metrics port).
  auto need = [](const char* service, bool present, const char* what) {
    if (present) return Error();
    return Error::New(std::string("the ") + service + " service needs the " + what + " storage");
  };
  if (options_.ServeSentryCapture && sentryHub) {
    sentrycapture::Options o;
    o.Common = so;
    o.Hub = sentryHub;
    serviceManager->Add(sentrycapture::NewService(ctx, std::move(o)));
  }
  // Core has no switch of its own: it runs whenever these five exist. The envelope storage is not
  // among them, so core may be given a null one.
  if (!actorStorage || !processStorage || !pipelineManager || !processManager || !logStorage) {
    log.Warn().Str("service", "core").Msg("The storages of this service are missing; it does not run");
  } else {
    core::Options o;
    o.Common = so;
    o.ActorStorage = actorStorage;
    o.ProcessStorage = processStorage;
    o.ProcessManager = processManager;
    o.PipelineManager = pipelineManager;
    o.LogStorage = logStorage;
    o.EnvelopeStorage = envelopeStorage;
    // Gives core the way to end the whole daemon when it can no longer do its work.
    o.Fatal = options_.Stop;
    serviceManager->Add(core::NewService(ctx, std::move(o)));
  }
  if (options_.ServeSentinel) {
    if (auto err = need("sentinel", actorStorage != nullptr, "actor")) return err;
    sentinel::Options o;
    // This service's options derive from the common ones instead of holding them in a Common
    // member; the cast assigns just that base part and leaves the service's own fields alone.
    static_cast<services::Options&>(o) = so;
    o.SurveyOnlineStatusDelay = options_.ServiceSentinel.SurveyOnlineStatusDelay;
    o.ActorStorage = actorStorage;
    serviceManager->Add(sentinel::NewService(ctx, std::move(o)));
  }
  if (options_.ServePostmortem) {
    if (auto err = need("postmortem", logStorage && processManager, "log")) return err;
    postmortem::Options o;
    o.Common = so;
    o.LogStorage = logStorage;
    o.ProcessManager = processManager;
    serviceManager->Add(postmortem::NewService(ctx, std::move(o)));
  }
  // The broker's too-busy refusals, read by the envelope readers' stall check.
  auto brokerRefusals = std::make_shared<busrpc::RefusalMark>();
  if (options_.ServeBroker && actorStorage && envelopeStorage && processManager && jobStorage) {
    broker::Options o;
    o.Common = so;
    // The cached side, as the broker looks up actors for the envelopes it handles. It is set
    // whenever actorStorage is, which the condition above checks.
    o.ActorStorage = roadActorStorage;
    o.EnvelopeStorage = envelopeStorage;
    o.LogStorage = logStorage;
    o.ProcessManager = processManager;
    o.JobStorage = jobStorage;
    // Broker and envelope storage service share this one object, which is why it is created
    // outside both blocks.
    o.Refusals = brokerRefusals;
    o.PoolAccountShare = options_.PoolAccountShare;
    serviceManager->Add(broker::NewService(ctx, std::move(o)));
  }
  if (options_.ServeClientAPI) {
    if (auto err = need("clientapi", actorStorage && accountStorage && sessionStorage, "actor, account and session")) {
      return err;
    }
    clientapi::Options o;
    static_cast<services::Options&>(o) = so;
    o.ActorStorage = actorStorage;
    o.AccountStorage = accountStorage;
    o.SessionStorage = sessionStorage;
    // Set by setupNATS, so this is null in a daemon that does not serve NATS.
    o.Credentials = natsAuth;
    serviceManager->Add(clientapi::NewService(ctx, std::move(o)));
  }
  if (options_.ServeControl) {
    if (auto err = need("control", accountStorage && passwordStorage && actorStorage, "account, password and actor")) {
      return err;
    }
    control::Options o;
    static_cast<services::Options&>(o) = so;
    // Only the account, password and actor storages were checked above; the managers and the other
    // storages may be null here.
    o.PipelineManager = pipelineManager;
    o.ProcessManager = processManager;
    o.ProcessStorage = processStorage;
    o.AccountStorage = accountStorage;
    o.PasswordStorage = passwordStorage;
    o.ActorStorage = actorStorage;
    o.EnvelopeStorage = envelopeStorage;
    o.LogStorage = logStorage;
    o.JobStorage = jobStorage;
    o.Credentials = natsAuth;
    // Account certificates are signed by the client authority.
    if (clientCA && clientCAKey) {
      // The shared pointer releases a reference when it ends, so it must first own one. Without
      // this the certificate would be freed while clientCA still holds it; the key below is
      // handled the same way. Despite their names, both fields carry the client authority's pair,
      // not the server's.
      X509_up_ref(clientCA.get());
      o.ServerCert = std::shared_ptr<X509>(clientCA.get(), X509_free);
      EVP_PKEY_up_ref(clientCAKey.get());
      o.ServerKey = std::shared_ptr<EVP_PKEY>(clientCAKey.get(), EVP_PKEY_free);
    }
    serviceManager->Add(control::NewService(ctx, std::move(o)));
  }
  if (options_.ServeDirector && !(actorStorage && envelopeStorage && logStorage && processManager && jobStorage)) {
    log.Warn().Str("service", "director").Msg("The storages of this service are missing; it does not run");
  } else if (options_.ServeDirector) {
    services::director::Options o;
    static_cast<services::Options&>(o) = so;
    o.ActorStorage = actorStorage;
    o.EnvelopeStorage = envelopeStorage;
    o.LogStorage = logStorage;
    o.ProcessManager = processManager;
    o.JobStorage = jobStorage;
    serviceManager->Add(services::director::NewService(ctx, std::move(o)));
  }
  if (options_.ServeEnvelopeStorage && envelopeStorage && jobStorage && processStorage) {
    envelopestorage::Options o;
    o.Common = so;
    o.EnvelopeStorage = envelopeStorage;
    o.JobStorage = jobStorage;
    o.ProcessStorage = processStorage;
    // With the broker left out this is still a valid object, only one that no broker in this
    // daemon writes to.
    o.BrokerRefusals = brokerRefusals;
    o.AccountShare = options_.PoolAccountShare;
    // Zero or a negative setting leaves the value the service's options start with.
    if (options_.RetrieveReaderAhead > 0) o.ReaderAhead = options_.RetrieveReaderAhead;
    if (options_.RetrieveAccountInFlight > 0) o.AccountInFlight = options_.RetrieveAccountInFlight;
    // Services end before the NATS server does.
    if (natsServer) o.ReaderPending = [s = natsServer.get()](std::string_view subject) { return s->PendingFor(subject); };
    serviceManager->Add(envelopestorage::NewService(ctx, std::move(o)));
  }
  if (options_.ServeProcessState) {
    if (auto err = need("processstate", logStorage && processManager && envelopeStorage && actorStorage,
                        "log, envelope and actor")) {
      return err;
    }
    processstate::Options o;
    o.Common = so;
    o.LogStorage = logStorage;
    o.ProcessManager = processManager;
    o.EnvelopeStorage = envelopeStorage;
    // The cached side again, since the questions about envelope states repeat the same actors.
    o.ActorStorage = roadActorStorage;
    serviceManager->Add(processstate::NewService(ctx, std::move(o)));
  }
  if (options_.ServeRegistration) {
    if (auto err = need("registration", accountStorage && actorStorage, "account and actor")) return err;
    registration::Options o;
    static_cast<services::Options&>(o) = so;
    o.AccountStorage = accountStorage;
    o.ActorStorage = actorStorage;
    // Gets the server's own certificate as DER bytes, not the root authority's.
    o.ServerCA = CertDER(serverCert.get());
    serviceManager->Add(registration::NewService(ctx, std::move(o)));
  }
  // Last: it reads the bus through the services above. Its registry is
  // served by the metrics endpoint, so it runs only with a metrics port.
  if (options_.ServeMetrics && options_.MetricsHTTPPort != 0) {
    // Written in full because inside this namespace a plain metrics means server::metrics, as used
    // in setupMetrics.
    vesk::metrics::Options o;
    o.Common = so;
    o.ServerCA = CertDER(serverCert.get());
    o.ClientCA = CertDER(clientCA.get());
    o.Hub = sentryHub;
    o.MetricsDelayHint = options_.MetricsDelayHint;
    auto service = vesk::metrics::NewService(ctx, std::move(o));
    // Unlike the other services' makers this one can fail, and its error ends the start.
    if (!service.ok()) return service.error();
    // Kept for setupMetricsServer, which runs after this function and passes it to the endpoint.
    metricsGatherer = (*service)->GetGatherer();
    serviceManager->Add(*service);
  }
  return Error();
}

}  // namespace vesk::server
