#pragma once
// The daemon's Server running inside the test, on the test's private
// database, with throw-away authorities: its own connection (no subject
// restriction) and its log.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/logger/writer.h"
#include "services/testing/connect.h"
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

namespace vesk::services::testing {

class InProcessDaemon {
 public:
  // Which services run; everything else of the daemon runs as in serve.
  struct Settings {
    bool sentinel = true, clientapi = true, registration = true;
    bool postmortem = false, processstate = false, control = false;
    // With a DSN the daemon gets a Sentry hub sending there, made as serve
    // makes it, and runs the error capture.
    std::string sentryDSN{};
    bool broker = false, envelopestorage = false, director = false;
    std::chrono::nanoseconds surveyDelay{0};
    // With a port (on 127.0.0.1): the metrics endpoint, and the metrics
    // service when `metrics`.
    int metricsPort = 0;
    bool metrics = false;
    std::chrono::nanoseconds metricsDelayHint{0};
    // Off: the metrics service's registry is served at "/metrics/global".
    bool mergeGlobal = true;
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
  // Where a client connects over TLS.
  Endpoint At() const { return Endpoint{NATSPort(), server_ca_.cert_pem}; }
  // The client authority, which signs the certificates admission knows.
  const testutils::KeyPair& ClientCA() const { return client_ca_; }
  // Writes the client authority into dir (ClientCA.crt, ClientCA.key), for
  // accounts whose certificates this daemon admits.
  utils::Error WriteClientCA(const std::string& dir) const;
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
