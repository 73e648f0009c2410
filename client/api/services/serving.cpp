/*
 * Supplies the fixed settings with which five bus services are served, and builds the subject
 * strings for subscriptions and envelope states. The functions share no state and return fresh
 * values, so they may be called in any order.
 */
#include "client/api/services/serving.h"

namespace vesk::api {

using namespace std::chrono_literals;

ServingSettings BrokerServing() { return {"broker_queue", PoolSettings{5, 5, 1s}, {"protobuf"}}; }

ServingSettings EnvelopeStorageServing() {
  return {"vesk.services.envelopestorage", PoolSettings{100, 100, 60s}, {"protobuf"}};
}

ServingSettings DirectorServing() { return {"director_queue", std::nullopt, {"protobuf"}}; }

ServingSettings ProcessStateServing() { return {"vesk.services.processstate", std::nullopt, {"protobuf", "json"}}; }

ServingSettings ActorAgentServing(const std::string& actorID) { return {actorID, PoolSettings{1, 0, 1s}, {"protobuf"}}; }

std::vector<std::string> ClientAPISubjects() {
  // A "*" matches exactly one token in a NATS subject, so the longer ".json" forms need entries of
  // their own.
  return {"vesk.default.client.*.getactors", "vesk.default.client.*.getactors.json",
          "vesk.default.client.*.getsessiontoken", "vesk.default.client.*.getsessiontoken.json"};
}

std::vector<std::string> WhoAmISubjects() {
  return {"vesk.default.client.whoami.*", "vesk.default.client.whoami.*.json"};
}

std::string EmitterEnvelopeStateSubject(const UUID& emitterID, const UUID& envelopeID) {
  std::string s = "vesk.default.processstate.envelopestates.";
  // With both identifiers zero the result ends in "envelopestates.*.*".
  s += emitterID.IsZero() ? "*" : emitterID.String();
  s += ".";
  s += envelopeID.IsZero() ? "*" : envelopeID.String();
  return s;
}

}  // namespace vesk::api
