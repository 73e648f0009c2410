#pragma once
// Accepting and rejecting a pending account: the operations behind both
// the account control service and the veskd account commands. Each writes
// the account once, with one Update, and only when everything succeeded.
#include "client/api/uuid.h"
#include "client/tools/openssl.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk {
class Account;
}
namespace vesk::storage {
class AccountStorage;
}

namespace vesk::control {

// Signs the account's request with the CA (a client certificate valid from
// now until `expire`), stores it as the account's certificate, empties the
// request and enables the account. The account must be PENDING and hold
// exactly one "CERTIFICATE REQUEST" PEM block.
utils::Result<vesk::Account> AccountAccept(const utils::Context& ctx, storage::AccountStorage& accounts, X509* ca_cert,
                                           EVP_PKEY* ca_key, const api::UUID& id, const utils::Time& expire);

// Empties the request of a PENDING account and disables it.
utils::Result<vesk::Account> AccountReject(const utils::Context& ctx, storage::AccountStorage& accounts,
                                           const api::UUID& id);

}  // namespace vesk::control
