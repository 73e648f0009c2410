// account get-apikey <identifier>
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Resolves the identifier to an account first, because the request carries nothing but the
// account's id. A failed GetAPIKey call is logged and ends the command with status 1, so standard
// output gets the label and, on the next line, the key only when the call succeeded.
int doGetAPIKey(config::Command& cmd, const std::vector<std::string>& args) {
  NeedArgs(cmd, args, 1);
  auto c = MustGetConnectedClient();
  vesk::Account account = MustFindAccount(*c, args[0]);
  control::AccountIDRequest req;
  req.set_accountid(account.id());
  auto got = MustAccountStub(*c)->Account->GetAPIKey(req);
  if (!got.ok()) {
    Logger().Error().Msgf("Error getting the account apikey: {}", got.error().message());
    return 1;
  }
  std::cout << "API Key:\n" << got->apikey() << "\n" << std::flush;
  return 0;
}

void BuildAccountGetApikey(config::Command& account) {
  auto& get = account.AddCommand("get-apikey <identifier>", "Get the current APIKey of an account");
  get.AcceptArgs();
  get.SetAction(doGetAPIKey);
}
VESKCTL_COMMANDS("account", "get-apikey", BuildAccountGetApikey);

}  // namespace
}  // namespace vesk::veskctl
