// actor create --name NAME --type KIND [--role ROLE] [--id ID]
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/actor.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Builds one actor record from the flags, has the daemon create it and prints the records that
// come back. The accounts are fetched only after that, to show names for account IDs. A failure
// there is logged but keeps status 0, since the actor already exists by then.
int doCreateActor(config::Command& cmd, const std::vector<std::string>&) {
  const auto& log = Logger();
  auto c = MustGetConnectedClient();
  // With true a missing --type ends the command with status 1; list passes false and goes without
  // one.
  vesk::Actor actor = MustActorFromFlags(cmd, true);
  auto created = c->ActorCreate({actor});
  if (!created.ok()) {
    log.Error().Msgf("Error: {}", created.error().message());
    return 1;
  }
  if (created->empty()) {
    std::cout << "No actor created\n" << std::flush;
    return 0;
  }
  auto accounts = c->AccountList();
  if (!accounts.ok()) log.Error().Msgf("Could not load the accounts: {}", accounts.error().message());
  const std::vector<vesk::Account> known = accounts.ok() ? *accounts : std::vector<vesk::Account>{};
  for (const auto& a : *created) std::cout << fmtActor("", a, known) << "\n";
  std::cout << std::flush;
  return 0;
}

void BuildActorCreate(config::Command& actor) {
  ActorGroupFlags(actor);
  actor.AddCommand("create", "Create a new actor").SetAction(doCreateActor);
}
VESKCTL_COMMANDS("actor", "create", BuildActorCreate);

}  // namespace
}  // namespace vesk::veskctl
