// The runtime actor of a configured actor. Until the actor runtime is
// linked in, there is none to make: the lookups then find nothing.
#include "client/client.h"

namespace vesk::client {

std::shared_ptr<Actor> Client::newActor(const ActorOptions& /*actor*/) { return nullptr; }

}  // namespace vesk::client
