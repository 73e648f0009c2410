#pragma once
// The daemon's Server running inside the test, on the test's private
// database, with throw-away authorities: its own connection (no subject
// restriction), its log, and SQL storages of its database at hand.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/logger/writer.h"
#include "services/testing/wait.h"
#include "server/options.h"
#include "testutils/pki/pki.h"
#include "utils/error.h"

namespace vesk::busrpc {
class NatsConn;
}
namespace vesk::server {
class Server;
}
namespace vesk::sqlmodel {
class DbMap;
}
namespace vesk::storage {
class AccountStorage;
class ActorStorage;
class SessionStorage;
}  // namespace vesk::storage

namespace vesk::services::testing {

// Brings the database to the newest schema.
utils::Error Migrate(const std::string& dsn);

// The SQL storages of one database, on a pool of their own.
struct DaemonStorages {
  static DaemonStorages Open(const std::string& dsn);
  std::shared_ptr<sqlmodel::DbMap> map;
  std::shared_ptr<storage::AccountStorage> accounts;
  std::shared_ptr<storage::ActorStorage> actors;
  std::shared_ptr<storage::SessionStorage> sessions;
};

class InProcessDaemon {
 public:
  // Which services run; everything else of the daemon runs as in serve.
  struct Settings {
    bool sentinel = true, clientapi = true, registration = true;
    std::chrono::nanoseconds surveyDelay{0};
  };

  // Starts the server on a migrated database.
  static utils::Result<std::unique_ptr<InProcessDaemon>> Start(const std::string& dsn, Settings settings);
  static utils::Result<std::unique_ptr<InProcessDaemon>> Start(const std::string& dsn) {
    return Start(dsn, Settings{});
  }
  ~InProcessDaemon();

  server::Server& Server() { return *server_; }
  // The daemon's own connection.
  const std::shared_ptr<busrpc::NatsConn>& Conn() const;
  // A new connection with the daemon's token: no subject restriction.
  utils::Result<std::shared_ptr<busrpc::NatsConn>> Connect() const;
  int NATSPort() const;
  const std::string& ServerCAPEM() const { return server_ca_.cert_pem; }
  std::string Log() const { return log_->Contents(); }
  // Polls the log for the text until it appears or the limit passes.
  bool WaitForLog(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  InProcessDaemon() = default;
  testutils::KeyPair server_ca_, client_ca_;
  std::shared_ptr<logger::BufferWriter> log_;
  std::unique_ptr<server::Server> server_;
};


}  // namespace vesk::services::testing
