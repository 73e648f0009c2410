// actor config [identifier] [--id ID | --name NAME]: the configuration
// entries of an actor.
#include <iostream>

#include "client/client.h"
#include "cmd/veskctl/actor.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

int doActorConfig(config::Command& cmd, const std::vector<std::string>& args) {
  std::string identifier;
  // The order sets the precedence: --id, then --name, then a single argument. A flag given as ""
  // still wins, because its presence is tested and not its value.
  if (ActorFlagGiven(cmd, "id")) {
    identifier = cmd.FlagString("id");
  } else if (ActorFlagGiven(cmd, "name")) {
    identifier = cmd.FlagString("name");
  } else if (args.size() == 1) {
    identifier = args[0];
  } else {
    usage(cmd);
  }
  auto c = MustGetConnectedClient();
  // Both flags end in the same lookup, so --name is not limited to matching names here; it differs
  // from --id only in precedence.
  vesk::Actor actor = MustFindActor(*c, identifier, 1);
  std::cout << "Actor " << actor.name() << " configuration:\n";
  for (const auto& e : actor.config()) std::cout << e.key() << "\t= " << e.value() << "\n";
  // Tells an actor without entries apart from output that was cut short after the heading.
  if (actor.config().empty()) std::cout << "    <none>\n";
  std::cout << std::flush;
  return 0;
}

void BuildActorConfig(config::Command& actor) {
  ActorGroupFlags(actor);
  auto& c = actor.AddCommand("config", "Manipulate the actor configuration entries",
                             "Manipulate the actor configuration entries");
  c.AcceptArgs();
  c.SetAction(doActorConfig);
}
VESKCTL_COMMANDS("actor", "config", BuildActorConfig);

}  // namespace
}  // namespace vesk::veskctl
