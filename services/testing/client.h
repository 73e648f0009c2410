#pragma once
// The client library's Client of an accepted account, as the client
// programs make it from their configuration: the account's certificate and
// key, the server CA as its root, connected to the daemon over TLS.
#include <map>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/options.h"
#include "services/testing/account.h"
#include "services/testing/connect.h"
#include "services/testing/registration.h"
#include "utils/error.h"

namespace vesk::services::testing {

// An account's pieces (also those of another process of a test).
struct ClientAccount {
  api::UUID id;
  std::string name;
  vesk::Account_Type type = vesk::Account_Type_ACTOR;
  std::string cert_pem, key_pem;
};

// The options of the account's Client; its persistent store is
// "pstore-<name>.db" under dir.
utils::Result<client::COptions> ClientOptions(const Endpoint& at, const ClientAccount& account,
                                              const std::string& dir);

// A registered actor account's options as vesk-client reads them from its
// configuration: the actors of its accepted registration, each with the
// service type that `services` names for it (none: no service).
utils::Result<client::COptions> ActorClientOptions(const Endpoint& at, const RegisteredAccount& account,
                                                   const std::map<std::string, std::string>& services,
                                                   const std::string& dir);

// Connected; its lines go to log (none by default); closed by the caller.
utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const TestAccount& account,
                                                             const std::string& dir, logger::Logger log = {});
utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const ClientAccount& account,
                                                             const std::string& dir, logger::Logger log = {});

// Saves the graph (pipeline YAML) as pipeline `name`, version "1", and
// makes it ACTIVE through the control API of a connected USER account's
// client, as an operator does with veskctl.
utils::Error ActivatePipelineWith(const client::Client& ctl, const std::string& name, const std::string& graph_yaml);

}  // namespace vesk::services::testing
