#pragma once
// Clients of a running daemon over TLS, as the client programs connect:
// anonymous (registration only), with the certificate an accepted account
// was issued, or with a session token; and the road of a new account from
// anonymous registration through `veskd account accept` to its first
// connection with its certificate.
#include <memory>
#include <string>
#include <vector>

#include "client/api/services/client.h"
#include "client/api/vesk.pb.h"
#include "client/tools/inbox_conn.h"
#include "server/testing/daemon.h"
#include "services/testing/daemon.h"

namespace vesk::services::testing {

// Where a client connects: the daemon's NATS port and the server CA that
// its certificate must chain to.
struct Endpoint {
  int port = 0;
  std::string ca_pem;
};

// The connection wrapped so that its reply inboxes fall under `inbox`, and
// the bus stubs over it.
struct BusClient {
  std::shared_ptr<busrpc::NatsConn> nc;
  std::shared_ptr<tools::CustomInboxPrefixConn> conn;
  std::unique_ptr<api::Client> api;
};

// "u1" with no password and no certificate: may only register, replies
// under "_INBOX.anon-u1.in.".
utils::Result<BusClient> ConnectAnonymous(const Endpoint& at, const std::string& user);
// With the account's certificate and key (written under dir); replies
// under "_INBOX.<account>.in.".
utils::Result<BusClient> ConnectWithCertificate(const Endpoint& at, const std::string& account_id,
                                                const std::string& cert_pem, const std::string& key_pem,
                                                const std::string& dir);
// With a session token of the account.
utils::Result<BusClient> ConnectWithSession(const Endpoint& at, const std::string& account_id,
                                            const std::string& token);

// One actor of a registration request.
struct ActorDef {
  std::string name;
  vesk::Actor_Kind kind = vesk::Actor::WORKER;
};
vesk::RegistrationRequest RegistrationRequestOf(const std::string& name, const std::string& csr_pem,
                                                const std::vector<ActorDef>& actors);

// An actor account through the whole road, ready to connect.
struct RegisteredAccount {
  std::string name;
  std::string id;  // UUID text
  std::string key_pem, csr_pem, cert_pem;
  vesk::Registration registration;  // the last, accepted one
  BusClient client;                 // connected with the certificate
};

// `veskd serve` on the private database, and what clients need to reach
// it: the NATS port read from its log, the server CA, the registration
// road.
class RegistrationFixture : public server::testing::DaemonFixture {
 protected:
  explicit RegistrationFixture(std::string dir_prefix) : DaemonFixture(std::move(dir_prefix)) {}

  // Starts veskd serve with the flags and waits until it is ready.
  void Serve(std::vector<std::string> flags = {});
  std::string ServeLog() const;
  bool WaitForServeLog(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  Endpoint At() const;
  DaemonStorages& Store();

  // `veskd account accept <name>`; its exit status.
  int Accept(const std::string& name);
  // Sets every actor of the account ENABLED in the storage.
  void EnableActors(const std::string& account_id);
  // Anonymous registration of a new account with the actors, acceptance,
  // actors enabled, registration again for the certificate, and the
  // connection with it. Fails the test on the way when a step fails.
  RegisteredAccount RegisterAccount(const std::string& name, const std::vector<ActorDef>& actors);

  int nats_port_ = 0;

 private:
  std::unique_ptr<DaemonStorages> store_;
};

}  // namespace vesk::services::testing
