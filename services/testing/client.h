#pragma once
// A client of the client library connected to the daemon over TLS with the
// certificate of an accepted account, as a client program connects.
#include <memory>
#include <string>

#include "client/client.h"
#include "services/testing/account.h"
#include "services/testing/connect.h"

namespace vesk::services::testing {

// Its persistent store lies in dir; its lines go to log (none by default).
utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const TestAccount& account,
                                                             const std::string& dir, logger::Logger log = {});

// The same from the account's pieces (another process of a test).
struct ClientAccount {
  api::UUID id;
  std::string name;
  vesk::Account_Type type = vesk::Account_Type_ACTOR;
  std::string cert_pem, key_pem;
};
utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const ClientAccount& account,
                                                             const std::string& dir, logger::Logger log = {});

}  // namespace vesk::services::testing
