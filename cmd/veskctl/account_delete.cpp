// account delete <identifier> [--delete-actors]
#include <CLI/CLI.hpp>

#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/account.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/text.h"

namespace vesk::veskctl {
namespace {

// Only a whole line "Y", "y" or "yes" confirms; a line without its line
// break (end of input) does not.
bool confirmedDeletion() {
  std::string line;
  // A successful getline that also set eof read a last line with no line break, for example "y"
  // followed directly by end of input.
  if (!std::getline(std::cin, line) || std::cin.eof()) return false;
  return line == "Y" || line == "y" || line == "yes";
}

// Looks up the account and its actors before deleting, since the prompt needs the actor names.
// Lookup errors, a declined prompt and a failed deletion all return 1; success prints nothing and
// returns 0.
int doDeleteAccount(config::Command& cmd, const std::vector<std::string>& args) {
  NeedAnArgument(cmd, args);
  const auto& log = Logger();
  const std::string& identifier = args[0];
  auto c = MustGetConnectedClient();
  auto account = c->AccountFind(identifier);
  if (!account.ok()) {
    log.Error().Msgf("Error getting account {}: {}", utils::Quote(identifier), account.error().message());
    return 1;
  }
  auto actors = AccountActors(*c, *account);
  if (!actors.ok()) {
    log.Error().Msgf("Error listing account {} actors: {}", utils::Quote(identifier), actors.error().message());
    return 1;
  }
  // The question appears only when there are actors and --delete-actors is absent. An account
  // without actors is deleted without asking.
  if (!actors->empty() && !cmd.FlagBool("delete-actors")) {
    std::cout << "The following actors will be deleted along with the account:\n";
    for (const auto& a : *actors) std::cout << " - " << a.name() << "\n";
    // The prompt ends without a line break, so it is flushed before the program waits for input.
    std::cout << "Do you confirm the deletion (y/N)? " << std::flush;
    if (!confirmedDeletion()) return 1;
  }
  auto id = api::UUIDFromBytes(account->id());
  // An ID that cannot be converted skips the request, and its error goes through the same report
  // as a failed deletion.
  utils::Error err = id.ok() ? c->AccountDelete(*id) : id.error();
  if (err) {
    log.Error().Msgf("Could not delete the account {}: {}", utils::Quote(account->name()), err.message());
    return 1;
  }
  return 0;
}

void BuildAccountDelete(config::Command& account) {
  auto& del = account.AddCommand("delete <identifier>", "Delete an account.", "Delete an account.");
  del.AcceptArgs();
  del.app().add_flag("--delete-actors")->description("Force delete the related actors");
  del.SetAction(doDeleteAccount);
}
VESKCTL_COMMANDS("account", "delete", BuildAccountDelete);

}  // namespace
}  // namespace vesk::veskctl
