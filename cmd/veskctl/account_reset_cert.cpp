// account reset-cert <identifier>: the daemon disables the account and
// lets it submit a new signing request.
#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Finds the account first, since the request names it by id alone and the closing message needs
// its name. The account is not read again after the reset, so that name is the one from the
// lookup.
int doResetCert(config::Command& cmd, const std::vector<std::string>& args) {
  NeedArgs(cmd, args, 1);
  auto c = MustGetConnectedClient();
  vesk::Account account = MustFindAccount(*c, args[0]);
  control::AccountIDRequest req;
  req.set_accountid(account.id());
  // ResetCert gives back a bare error and no reply; the error tests true when it is set, so
  // entering this branch means the reset failed and the success message must not appear.
  if (utils::Error err = MustAccountStub(*c)->Account->ResetCert(req)) {
    Logger().Error().Msgf("Failed: {}", err.message());
    return 1;
  }
  Logger().Info().Msgf("The account {} is now ready for a certificate renewal.", account.name());
  return 0;
}

void BuildAccountResetCert(config::Command& account) {
  auto& reset = account.AddCommand("reset-cert <identifier>",
                                   "Reset an account certificate (/!\\ temporarily disable the account /!\\)",
                                   "Disable an account and set its certificate as renewable,\n"
                                   "so the client may submit a new CSR, which then has to be accepted.");
  reset.AcceptArgs();
  reset.SetAction(doResetCert);
}
VESKCTL_COMMANDS("account", "reset-cert", BuildAccountResetCert);

}  // namespace
}  // namespace vesk::veskctl
