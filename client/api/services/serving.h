#pragma once
// How the bus services are served: queue groups, worker pools, the
// encodings of publications and the subjects subscribed where a service's
// wildcard cannot be used, and the envelope-state subject of one emitter.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "client/api/busrpc/conn.h"
#include "client/api/uuid.h"

namespace vesk::api {

struct PoolSettings {
  size_t workers;
  size_t max_pending;
  busrpc::Duration max_wait;
};

struct ServingSettings {
  std::string queue_group;
  std::optional<PoolSettings> pool;  // none: served inside the delivery
  std::vector<std::string> encodings;  // of the handler's publications
};

// The daemon's Broker: a pool of 5 workers, 5 pending, 1 s of waiting.
ServingSettings BrokerServing();
// The daemon's EnvelopeStorage: 100 workers, 100 pending, 60 s.
ServingSettings EnvelopeStorageServing();
// The daemon's Director: one request at a time, in arrival order.
ServingSettings DirectorServing();
// The daemon's ProcessState: one request at a time; envelope states are
// published in protobuf and in JSON.
ServingSettings ProcessStateServing();
// An actor's ActorAgent: its own identifier as queue group, so that one
// connection of several gets each job, and one job at a time.
ServingSettings ActorAgentServing(const std::string& actorID);

// What the client API service subscribes for ClientAPI and WhoAmI: both
// live under "vesk.default.client", so neither can take the wildcard.
std::vector<std::string> ClientAPISubjects();  // getactors, getsessiontoken, any account, both encodings
std::vector<std::string> WhoAmISubjects();     // whoami, any identifier, both encodings

// "vesk.default.processstate.envelopestates.<emitter>.<envelope>", with "*"
// for a zero identifier; no encoding token.
std::string EmitterEnvelopeStateSubject(const UUID& emitterID, const UUID& envelopeID);

}  // namespace vesk::api
