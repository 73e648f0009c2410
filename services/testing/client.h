#pragma once
// The client library's Client of an accepted account, as the client
// programs make it from their configuration: connected to the daemon with
// the account's certificate, the server CA as its root.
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

// The options of an account's Client: its certificate and key, the server
// CA as root, "pstore.db" under dir as its persistent store.
utils::Result<client::COptions> ClientOptions(const Endpoint& at, const std::string& name, vesk::Account_Type type,
                                              const std::string& cert_pem, const std::string& key_pem,
                                              const std::string& dir);

// A registered actor account's options as vesk-client reads them from its
// configuration: its ID, and the actors of its accepted registration, each
// with the service type that `services` names for it (none: no service).
utils::Result<client::COptions> ActorClientOptions(const Endpoint& at, const RegisteredAccount& account,
                                                   const std::map<std::string, std::string>& services,
                                                   const std::string& dir);

// Its persistent store is "pstore.db" under dir; closed by the caller.
utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const TestAccount& account,
                                                             const std::string& dir);

}  // namespace vesk::services::testing
