// actor config set [actor] <key>=<value>: sets every entry of the key, or
// adds one.
#include "client/client.h"
#include "cmd/veskctl/actor.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

int doActorConfigSet(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) usage(cmd);
  // The assignment starts as the first argument, which fits when a flag names the actor. Without a
  // flag two arguments are needed: "web a=b" gives identifier "web" and assignment "a=b".
  std::string identifier, assignment = args[0];
  if (ActorFlagGiven(cmd, "id")) {
    identifier = cmd.FlagString("id");
  } else if (ActorFlagGiven(cmd, "name")) {
    identifier = cmd.FlagString("name");
  } else if (args.size() == 2) {
    identifier = args[0];
    assignment = args[1];
  } else {
    usage(cmd);
  }
  auto c = MustGetConnectedClient();
  vesk::Actor actor = MustFindActor(*c, identifier, 1);
  // Splits at the first '=', so "url=a=b" gives key "url" and value "a=b", and "url=" gives an
  // empty value.
  size_t eq = assignment.find('=');
  if (eq == std::string::npos) usage(cmd);
  const std::string key = assignment.substr(0, eq), value = assignment.substr(eq + 1);
  bool found = false;
  // No break after a match, since a key may occur more than once.
  for (auto& e : *actor.mutable_config()) {
    if (e.key() != key) continue;
    e.set_value(value);
    found = true;
  }
  if (!found) {
    auto* e = actor.add_config();
    e->set_key(key);
    e->set_value(value);
  }
  auto ctl = c->Control();
  control::ActorRequest req;
  *req.add_actorlist() = actor;
  // The request holds the whole changed record. A missing control or actor stub becomes
  // ErrNotConnected, so it reaches the same error report as a failed update.
  auto updated = ctl && ctl->Actor ? ctl->Actor->Update(req) : utils::Result<control::ActorReply>(client::ErrNotConnected);
  if (!updated.ok()) {
    Logger().Error().Msgf("Error updating: {}", updated.error().message());
    return 1;
  }
  return 0;
}

void BuildActorConfigSet(config::Command& config) {
  auto& c = config.AddCommand("set [ actor ] <key>=<value>", "Set an actor configuration entry",
                              "Set an actor configuration entry");
  c.AcceptArgs();
  c.SetAction(doActorConfigSet);
}
VESKCTL_COMMANDS("actor config", "set", BuildActorConfigSet);

}  // namespace
}  // namespace vesk::veskctl
