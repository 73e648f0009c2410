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

}  // namespace vesk::services::testing
