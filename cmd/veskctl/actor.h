#pragma once
// What the actor commands share: the group's flags, the lookup of the actor
// named on the command line, and the texts of an actor's state.
#include <string>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::config {
class Command;
}
namespace vesk::client {
class Client;
}

namespace vesk::veskctl {

// Adds --id, --name, --role and --type to the actor group once; every
// builder under the group calls it, since their order is the registry's.
void ActorGroupFlags(config::Command& actor);
// True when the group flag was given on the command line (also as "").
bool ActorFlagGiven(const config::Command& cmd, const std::string& name);

// ActorFind, or "actor not found" / "could not find actor: %s" logged and
// the program ended with the status.
vesk::Actor MustFindActor(const client::Client& c, const std::string& identifier, int status);

// "offline", "online", or "online, unresponsive (last seen: <time>)".
std::string ActorState(const vesk::Actor& actor);

// Five lines: ID with the state, name, kind, first role, account name
// (among the accounts given), each after the indent.
std::string fmtActor(const std::string& indent, const vesk::Actor& actor, const std::vector<vesk::Account>& accounts);

// accept and reject: the actor of --id, else of the only argument (else the
// usage), its status change and the report ("accept" or "reject").
using ActorStatusChange = utils::Result<vesk::Actor> (client::Client::*)(const api::UUID& id) const;
int ChangeActorStatus(config::Command& cmd, const std::vector<std::string>& args, const char* verb,
                      ActorStatusChange change);

// The actor record of --id (when it reads as a UUID), --name, --role (none
// when empty) and --type (when not empty; "Error parsing type. Got %s" and
// status 1 when it names no kind), for create and list.
vesk::Actor MustActorFromFlags(const config::Command& cmd, bool need_type);

}  // namespace vesk::veskctl
