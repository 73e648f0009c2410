// actor reject [identifier] [--id ID]
#include "client/client.h"
#include "cmd/veskctl/actor.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Leaves the work to ChangeActorStatus, giving it the verb and the client method that sends the
// request; the command and its arguments pass through unchanged, and its result is the exit
// status.
int doRejectActor(config::Command& cmd, const std::vector<std::string>& args) {
  return ChangeActorStatus(cmd, args, "reject", &client::Client::ActorReject);
}

void BuildActorReject(config::Command& actor) {
  ActorGroupFlags(actor);
  auto& c = actor.AddCommand("reject", "Reject an actor.",
                             "Reject a pending actor so it can be allowed to connect to Vesk. An actor ID or name is required.");
  c.AcceptArgs();
  c.SetAction(doRejectActor);
}
VESKCTL_COMMANDS("actor", "reject", BuildActorReject);

}  // namespace
}  // namespace vesk::veskctl
