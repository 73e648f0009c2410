#pragma once
// The client library's Client of an accepted account, as the client
// programs make it from their configuration: connected to the daemon with
// the account's certificate, the server CA as its root.
#include <memory>
#include <string>

#include "client/client.h"
#include "services/testing/account.h"
#include "services/testing/connect.h"
#include "utils/error.h"

namespace vesk::services::testing {

// Its persistent store is "pstore.db" under dir; closed by the caller.
utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const TestAccount& account,
                                                             const std::string& dir);

}  // namespace vesk::services::testing
