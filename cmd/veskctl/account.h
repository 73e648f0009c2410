#pragma once
// What the account commands share: the argument checks and the two ways of
// naming an account on the command line.
#include <memory>
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::config {
class Command;
}
namespace vesk::client {
class Client;
}
namespace vesk::control {
class Client;
}

namespace vesk::veskctl {

// accept, delete, reject without an argument: "Not enough arguments; 1
// argument is required.", the usage, status 1.
void NeedAnArgument(config::Command& cmd, const std::vector<std::string>& args);
// The usage and status 1 unless there are exactly n arguments.
void NeedArgs(config::Command& cmd, const std::vector<std::string>& args, size_t n);

// A UUID text is taken as it is, without asking the daemon; anything else
// is looked up by fingerprint or name (ErrNotFound when nothing matches).
utils::Result<api::UUID> findAccountID(const client::Client& c, const std::string& identifier);

// AccountFind, or "Could not find account %s: %s" and status 1.
vesk::Account MustFindAccount(const client::Client& c, const std::string& identifier);

// The account's actors (a filter carrying only its ID).
utils::Result<std::vector<vesk::Actor>> AccountActors(const client::Client& c, const vesk::Account& account);

// The common end of accept and reject: the account named by the first
// argument, the status change, and the report ("accept" or "reject").
using AccountStatusChange = utils::Result<vesk::Account> (*)(const client::Client& c, const api::UUID& id,
                                                              const utils::Time& expire);
int ChangeAccountStatus(const std::string& identifier, const char* verb, const utils::Time& expire,
                        AccountStatusChange change);


// The control stubs of the client's connection, the Account one set; the
// program ends as on a client failure when the connection is gone.
std::shared_ptr<control::Client> MustAccountStub(const client::Client& c);

}  // namespace vesk::veskctl
