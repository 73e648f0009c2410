// actor delete <identifier>
#include "client/client.h"
#include "cmd/veskctl/actor.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Deletes one actor in two steps: the identifier is first looked up as an actor record, and the
// delete request then carries that record's UUID rather than the text typed.
int doDeleteActor(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    Logger().Error().Msg("expects one and only one identifier");
    usage(cmd);
  }
  auto c = MustGetConnectedClient();
  vesk::Actor actor = MustFindActor(*c, args[0], 1);
  auto id = api::UUIDFromBytes(actor.id());
  // Bytes that do not form a UUID give their parse error here and no request is sent, so both
  // failures share the one report below.
  utils::Error err = id.ok() ? c->ActorDelete({*id}) : id.error();
  if (err) {
    Logger().Error().Msgf("could not delete actor: {}", err.message());
    return 1;
  }
  return 0;
}

void BuildActorDelete(config::Command& actor) {
  ActorGroupFlags(actor);
  auto& c = actor.AddCommand("delete", "Delete an actor",
                             "Delete an actor from the vesk server. You must restart the vesk clients for this change "
                             "to be taken into account.");
  c.AcceptArgs();
  c.SetAction(doDeleteActor);
}
VESKCTL_COMMANDS("actor", "delete", BuildActorDelete);

}  // namespace
}  // namespace vesk::veskctl
