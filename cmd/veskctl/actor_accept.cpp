// actor accept [identifier] [--id ID]
#include "client/client.h"
#include "cmd/veskctl/actor.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Supplies only the verb and the member function to call; ChangeActorStatus does the lookup, the
// call and the report, and its status becomes the command's.
int doAcceptActor(config::Command& cmd, const std::vector<std::string>& args) {
  return ChangeActorStatus(cmd, args, "accept", &client::Client::ActorAccept);
}

void BuildActorAccept(config::Command& actor) {
  // Repeated in each builder of the group because any of them may run first.
  ActorGroupFlags(actor);
  auto& c = actor.AddCommand("accept", "Accept an actor.",
                             "Accept a pending actor so it can be allowed to connect to Vesk. An actor ID or name is required.");
  c.AcceptArgs();
  c.SetAction(doAcceptActor);
}
VESKCTL_COMMANDS("actor", "accept", BuildActorAccept);

}  // namespace
}  // namespace vesk::veskctl
