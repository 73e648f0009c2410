#include "services/testing/daemon.h"
#include "services/testing/wait.h"

#include <thread>

#include "client/api/busrpc/conn.h"
#include "migration/migration.h"
#include "server/server.h"
#include "server/sql_storages.h"
#include "storage/sql/account.h"
#include "storage/sql/actor_storage.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "storage/sql/model/model.h"
#include "storage/sql/session.h"

namespace vesk::services::testing {

utils::Error Migrate(const std::string& dsn) {
  auto db = sqldb::NewDB("postgres", dsn, 2, 0, nullptr);
  if (!db.ok()) return db.error();
  auto m = migration::New(*db);
  if (!m.ok()) return m.error();
  utils::Error err = (*m)->Up(utils::Context::Background());
  m->reset();
  (*db)->Close();
  if (err && !err.Is(migration::ErrNoChange)) return err;
  return {};
}

DaemonStorages DaemonStorages::Open(const std::string& dsn) {
  auto db = sqldb::NewDB("postgres", dsn, 4, 0, nullptr);
  if (!db.ok()) throw utils::Exception(db.error());
  DaemonStorages s;
  s.map = std::make_shared<sqlmodel::DbMap>(*db, sqlmodel::NewModel());
  s.accounts = std::make_shared<sqlstorage::AccountStorage>(s.map, logger::BaseLogger());
  s.actors = std::make_shared<sqlstorage::ActorStorage>(s.map, logger::BaseLogger());
  s.sessions = std::make_shared<sqlstorage::SessionStorage>(s.map, logger::BaseLogger());
  return s;
}

utils::Result<std::unique_ptr<InProcessDaemon>> InProcessDaemon::Start(const std::string& dsn, Settings settings) {
  if (auto err = Migrate(dsn)) return err;
  std::unique_ptr<InProcessDaemon> d(new InProcessDaemon());
  d->server_ca_ = testutils::MakeCA("localhost,127.0.0.1", true);
  d->client_ca_ = testutils::MakeCA("", false);
  d->log_ = std::make_shared<logger::BufferWriter>();
  server::Options o;
  o.DatabaseDSN = dsn;
  o.RootCA = d->server_ca_.cert_pem;
  o.ServerCert = d->server_ca_.cert_pem;
  o.ServerKey = d->server_ca_.key_pem;
  o.ClientCA = d->client_ca_.cert_pem;
  o.ClientCAKey = d->client_ca_.key_pem;
  o.TLSTimeout = 2;
  o.NATSHost = "localhost";
  o.NATSPort = 0;
  o.ServeNATS = true;
  o.ServeSentinel = settings.sentinel;
  o.ServeClientAPI = settings.clientapi;
  o.ServeRegistration = settings.registration;
  o.ServiceSentinel.SurveyOnlineStatusDelay = settings.surveyDelay;
  o.StorageEnvelopeImpl = "sql";
  o.Logger = logger::BaseLogger(d->log_);
  o.Storages = server::SQLStorages();
  auto s = server::NewServer(std::move(o));
  if (!s.ok()) return s.error();
  d->server_ = std::move(*s);
  if (auto err = d->server_->Startup()) return err;
  return d;
}

InProcessDaemon::~InProcessDaemon() {
  if (server_) server_->Shutdown();
}

const std::shared_ptr<busrpc::NatsConn>& InProcessDaemon::Conn() const { return server_->NatsConn(); }

int InProcessDaemon::NATSPort() const {
  auto p = server_->getNATSPort();
  return p.ok() ? *p : -1;
}

utils::Result<std::shared_ptr<busrpc::NatsConn>> InProcessDaemon::Connect() const {
  busrpc::ConnectOptions co;
  co.url = "nats://localhost:" + std::to_string(NATSPort());
  co.name = server::DaemonConnectionName();
  co.token = server_->AuthToken();
  co.secure = true;
  co.ca_pem = server_ca_.cert_pem;
  co.tls_hostname = "localhost";
  co.allow_reconnect = false;
  co.timeout = std::chrono::seconds(10);
  return busrpc::NatsConn::Connect(co);
}

bool InProcessDaemon::WaitForLog(const std::string& part, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Log().find(part) != std::string::npos; }, limit);
}

}  // namespace vesk::services::testing
