#pragma once
// The bus Client: one stub per bus service on one connection, with a shared
// encoding and time-out. The stubs of services that carry an identifier in
// their subject (ClientAPI, ActorAgent, Broker) exist once bound.
#include <memory>
#include <optional>
#include <string>

#include "client/api/vesk.services.h"

namespace vesk::api {

inline constexpr std::string_view kPkgSubject = "vesk.default";

class Client {
 public:
  // The seven stubs that need no identifier, in protobuf with a 5 s
  // time-out. Sends nothing.
  explicit Client(std::shared_ptr<busrpc::RPCConn> nc);

  // Set the default, then every stub present at this moment.
  void SetEncoding(const std::string& encoding);
  void SetTimeout(busrpc::Duration timeout);

  // Bound stubs, with the current default encoding and time-out. The Set
  // forms keep the stub (replacing an earlier one); the New forms only
  // return it, and later SetEncoding/SetTimeout calls do not reach it.
  void SetClientAPIParams(std::string_view accountID) { ClientAPI = NewClientAPI(accountID); }
  ClientAPIClient NewClientAPI(std::string_view accountID) const;
  void SetActorAgentParams(std::string_view actorID) { ActorAgent = NewActorAgent(actorID); }
  ActorAgentClient NewActorAgent(std::string_view actorID) const;
  void SetBrokerParams(std::string_view actorID) { Broker = NewBroker(actorID); }
  BrokerClient NewBroker(std::string_view actorID) const;

  const std::shared_ptr<busrpc::RPCConn>& nc() const { return nc_; }
  const std::string& DefaultEncoding() const { return defaultEncoding_; }
  busrpc::Duration DefaultTimeout() const { return defaultTimeout_; }

 private:
  template <class C>
  C Make(std::string subject) const;

  std::shared_ptr<busrpc::RPCConn> nc_;
  std::string defaultEncoding_ = "protobuf";
  busrpc::Duration defaultTimeout_ = servicekit::kDefaultTimeout;
  std::string pkgSubject_ = std::string(kPkgSubject);

 public:
  std::optional<DirectorClient> Director;
  std::optional<EnvelopeStorageClient> EnvelopeStorage;
  std::optional<ClientAPIClient> ClientAPI;
  std::optional<WhoAmIClient> WhoAmI;
  std::optional<ProcessStateClient> ProcessState;
  std::optional<ActorAgentClient> ActorAgent;
  std::optional<BrokerClient> Broker;
  std::optional<CoreEventsClient> CoreEvents;
  std::optional<SvcRegistrationClient> SvcRegistration;
  std::optional<SentinelClient> Sentinel;
};

inline Client NewClient(std::shared_ptr<busrpc::RPCConn> nc) { return Client(std::move(nc)); }

}  // namespace vesk::api
