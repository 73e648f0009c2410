// account accept <identifier> [--cert-expire 1y]
#include <CLI/CLI.hpp>

#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/expire.h"
#include "utils/text.h"

namespace vesk::veskctl {
namespace {

// Checks the argument and the expiry before ChangeAccountStatus opens a connection, so a mistyped
// command line is reported without contacting the daemon.
int doAcceptAccount(config::Command& cmd, const std::vector<std::string>& args) {
  NeedAnArgument(cmd, args);
  const std::string text = cmd.FlagString("cert-expire");
  auto expire = utils::ParseDateOrDuration(text);
  if (!expire.ok()) {
    // Exit must not return: expire holds an error on this path and is dereferenced just below.
    Exit(ArgsError(cmd, "invalid argument " + utils::Quote(text) + " for \"--cert-expire\" flag: " +
                            expire.error().message()));
  }
  // args[0] relies on NeedAnArgument having ended the program for an empty list. The lambda must
  // stay without captures, because AccountStatusChange is a plain function pointer; the expiry
  // therefore travels as a parameter.
  return ChangeAccountStatus(args[0], "accept", *expire,
                             [](const client::Client& c, const api::UUID& id, const utils::Time& at) {
                               return c.AccountAccept(id, at);
                             });
}

void BuildAccountAccept(config::Command& account) {
  auto& accept = account.AddCommand("accept <identifier>", "Accept an account.",
                                    "Accept a pending account request so it can be allowed to connect to Vesk.");
  accept.AcceptArgs();
  accept.app()
      .add_option("--cert-expire", "Expire date or duration for the account certificate")
      ->default_str("1y");
  accept.SetAction(doAcceptAccount);
}
VESKCTL_COMMANDS("account", "accept", BuildAccountAccept);

}  // namespace
}  // namespace vesk::veskctl
