// account renew-apikey <identifier>: the daemon makes a new key.
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// The lookup turns the identifier into an account, whose id bytes must then read as a UUID for the
// renewal call.
int doRenewAPIKey(config::Command& cmd, const std::vector<std::string>& args) {
  NeedArgs(cmd, args, 1);
  auto c = MustGetConnectedClient();
  vesk::Account account = MustFindAccount(*c, args[0]);
  auto id = api::UUIDFromBytes(account.id());
  // Both branches give the same Result type, so a bad id skips the call and goes through the same
  // error report as a failed renewal.
  auto renewed = id.ok() ? c->AccountRenewAPIKey(*id) : utils::Result<vesk::Account>(id.error());
  if (!renewed.ok()) {
    Logger().Error().Msgf("Error renewing the account: {}", renewed.error().message());
    return 1;
  }
  // Prints the key from the reply; the account found earlier predates the renewal.
  std::cout << "New API Key:\n" << renewed->apikey() << "\n" << std::flush;
  return 0;
}

void BuildAccountRenewApikey(config::Command& account) {
  auto& renew = account.AddCommand("renew-apikey <identifier>", "Renew the APIKey of an account");
  renew.AcceptArgs();
  renew.SetAction(doRenewAPIKey);
}
VESKCTL_COMMANDS("account", "renew-apikey", BuildAccountRenewApikey);

}  // namespace
}  // namespace vesk::veskctl
