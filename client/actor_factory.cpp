// The runtime actor of a configured actor.
#include "client/actor.h"
#include "client/client.h"

namespace vesk::client {

std::shared_ptr<Actor> Client::newActor(const ActorOptions& actor) {
  return NewActor(shared_from_this(), actor.Actor, actor.Service.Type, actor.Service.Settings);
}

}  // namespace vesk::client
