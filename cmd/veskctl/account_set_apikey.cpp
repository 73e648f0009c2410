// account set-apikey <identifier> <new key>; "-" as the key reads it from
// standard input, so that it need not show in process listings.
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

int doSetAPIKey(config::Command& cmd, const std::vector<std::string>& args) {
  NeedArgs(cmd, args, 2);
  const auto& log = Logger();
  std::string key = args[1];
  // Only the first line of standard input is the key. Input ending in "\r\n" leaves a '\r' after
  // getline, which is dropped, so "abc\r\n" gives "abc". This happens before connecting, so no
  // connection waits on the input.
  if (key == "-") {
    if (!std::getline(std::cin, key)) {
      log.Error().Msg("Error setting the account key: no key on standard input");
      return 1;
    }
    if (!key.empty() && key.back() == '\r') key.pop_back();
  }
  auto c = MustGetConnectedClient();
  vesk::Account account = MustFindAccount(*c, args[0]);
  // The request carries the whole account as it was found, with only the key replaced, and the id
  // in it still tells which account is meant.
  account.set_apikey(key);
  control::AccountUpdateRequest req;
  *req.mutable_account() = account;
  auto stored = MustAccountStub(*c)->Account->SetAPIKey(req);
  if (!stored.ok()) {
    log.Error().Msgf("Error setting the account key: {}", stored.error().message());
    return 1;
  }
  // Shows the key the daemon returned, not the local copy.
  std::cout << "New API Key:\n" << stored->apikey() << "\n" << std::flush;
  return 0;
}

void BuildAccountSetApikey(config::Command& account) {
  auto& set = account.AddCommand("set-apikey <identifier> <new key>", "Set the APIKey of an account");
  set.AcceptArgs();
  set.SetAction(doSetAPIKey);
}
VESKCTL_COMMANDS("account", "set-apikey", BuildAccountSetApikey);

}  // namespace
}  // namespace vesk::veskctl
