/*
 * Runs the daemon's server inside the test process. Start migrates the database, makes fresh
 * authorities, fills the server options from the settings and starts the server; the destructor
 * shuts it down. The authorities and the log buffer stay in the object, so that tests can connect
 * over TLS, issue certificates the daemon admits and search its log. The accessors that go through
 * the server rely on Start having succeeded.
 */
#include "services/testing/daemon.h"

#include <fstream>
#include <utility>

#include "client/api/busrpc/conn.h"
#include "sentry/client.h"
#include "sentry/hub.h"
#include "server/server.h"
#include "server/sql_storages.h"
#include "services/testing/connect.h"
#include "services/testing/storages.h"

namespace vesk::services::testing {

utils::Result<std::unique_ptr<InProcessDaemon>> InProcessDaemon::Start(const std::string& dsn, Settings settings) {
  // Migration runs before the server is made, so the server meets a current schema when it starts
  // on this database.
  if (auto err = Migrate(dsn)) return err;
  std::unique_ptr<InProcessDaemon> d(new InProcessDaemon());
  d->server_ca_ = testutils::MakeCA("localhost,127.0.0.1", true);
  d->client_ca_ = testutils::MakeCA("", false);
  d->log_ = std::make_shared<logger::BufferWriter>();
  server::Options o;
  o.DatabaseDSN = dsn;
  // One certificate serves as root and as server certificate. A client that gets it through At()
  // as its CA thus checks the server against the very certificate the server presents.
  o.RootCA = d->server_ca_.cert_pem;
  o.ServerCert = d->server_ca_.cert_pem;
  o.ServerKey = d->server_ca_.key_pem;
  o.ClientCA = d->client_ca_.cert_pem;
  o.ClientCAKey = d->client_ca_.key_pem;
  o.TLSTimeout = 2;
  o.NATSHost = "localhost";
  // No port is fixed here; callers learn the real one from NATSPort() once the server has started.
  o.NATSPort = 0;
  o.ServeNATS = true;
  o.ServeSentinel = settings.sentinel;
  o.ServeClientAPI = settings.clientapi;
  o.ServeRegistration = settings.registration;
  o.ServePostmortem = settings.postmortem;
  o.ServeProcessState = settings.processstate;
  o.ServeControl = settings.control;
  if (!settings.sentryDSN.empty()) {
    sentry::ClientOptions co;
    co.dsn = settings.sentryDSN;
    auto c = sentry::Client::New(co);
    if (!c.ok()) return c.error();
    (*c)->Start();
    // The client is started above, before this move, because `*c` no longer holds it afterwards.
    o.Sentry = std::make_shared<sentry::Hub>(std::move(*c), sentry::Scope{});
    o.ServeSentryCapture = true;
  }
  o.ServeBroker = settings.broker;
  o.ServeEnvelopeStorage = settings.envelopestorage;
  o.ServeDirector = settings.director;
  o.ServiceSentinel.SurveyOnlineStatusDelay = settings.surveyDelay;
  o.MetricsHTTPHost = "127.0.0.1";
  o.MetricsHTTPPort = settings.metricsPort;
  o.MetricsMergeGlobal = settings.mergeGlobal;
  o.ServeMetrics = settings.metrics;
  o.MetricsDelayHint = settings.metricsDelayHint;
  o.StorageEnvelopeImpl = "sql";
  // The logger and the object share this buffer, which is how Log() and WaitForLog see what the
  // server writes.
  o.Logger = logger::BaseLogger(d->log_);
  o.Storages = server::SQLStorages();
  auto s = server::NewServer(std::move(o));
  if (!s.ok()) return s.error();
  d->server_ = std::move(*s);
  // server_ is set before Startup, so when Startup fails, `d` is destroyed on return and its
  // destructor still calls Shutdown on the server.
  if (auto err = d->server_->Startup()) return err;
  return d;
}

InProcessDaemon::~InProcessDaemon() {
  // server_ is null when Start gave up before the server was made.
  if (server_) server_->Shutdown();
}

const std::shared_ptr<busrpc::NatsConn>& InProcessDaemon::Conn() const { return server_->NatsConn(); }

int InProcessDaemon::NATSPort() const {
  auto p = server_->getNATSPort();
  // -1 stands for a port the server could not tell, so a caller can check for it without handling
  // an error.
  return p.ok() ? *p : -1;
}

utils::Result<std::shared_ptr<busrpc::NatsConn>> InProcessDaemon::Connect() const {
  // Uses the daemon's own connection name and, below, its token in place of an account's
  // credentials. Each call opens another connection, separate from Conn().
  auto co = TLSOptions(Endpoint{NATSPort(), server_ca_.cert_pem}, server::DaemonConnectionName());
  co.token = server_->AuthToken();
  return busrpc::NatsConn::Connect(co);
}

utils::Error InProcessDaemon::WriteClientCA(const std::string& dir) const {
  const std::pair<std::string, std::string> files[] = {{"/ClientCA.crt", client_ca_.cert_pem},
                                                       {"/ClientCA.key", client_ca_.key_pem}};
  for (const auto& [name, pem] : files) {
    std::ofstream out(dir + name, std::ios::binary | std::ios::trunc);
    out << pem;
    // Closing flushes what is still buffered, so the check below also catches a write that fails
    // only at that point. A directory that does not exist shows up there too.
    out.close();
    if (!out) return utils::Error::New("could not write " + dir + name);
  }
  return {};
}

bool InProcessDaemon::WaitForLog(const std::string& part, std::chrono::milliseconds limit) const {
  // Each poll searches the whole log from its start, so text written before this call counts as
  // well.
  return Eventually([&] { return Log().find(part) != std::string::npos; }, limit);
}

}  // namespace vesk::services::testing
