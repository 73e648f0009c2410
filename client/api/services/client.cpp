/*
 * Builds the bus stubs of one connection and keeps their shared settings in step. Make fills a
 * stub from the stored connection, package subject, encoding and time-out; the constructor uses it
 * for services without an identifier, and the New functions add the identifier to what it returns.
 * The setters store the new default and then walk the stubs present, so stubs bound later start
 * from the same values.
 */
#include "client/api/services/client.h"

namespace vesk::api {

template <class C>
C Client::Make(std::string subject) const {
  C c;
  c.nc = nc_;
  c.PkgSubject = pkgSubject_;
  c.Subject = std::move(subject);
  c.Encoding = defaultEncoding_;
  c.Timeout = defaultTimeout_;
  return c;
}

Client::Client(std::shared_ptr<busrpc::RPCConn> nc) : nc_(std::move(nc)) {
  // Make reads nc_, which is set by now; the parameter nc has been moved from.
  Director = Make<DirectorClient>("director");
  EnvelopeStorage = Make<EnvelopeStorageClient>("envelopestorage");
  WhoAmI = Make<WhoAmIClient>("client");
  ProcessState = Make<ProcessStateClient>("processstate");
  CoreEvents = Make<CoreEventsClient>("core.events");
  SvcRegistration = Make<SvcRegistrationClient>("registration");
  Sentinel = Make<SentinelClient>("sentinel");
}

namespace {

// Applies f to every stub present, in the order of the record.
template <class F>
void EachStub(Client& c, F f) {
  // Generic because each optional holds a different stub type; an unbound one is skipped.
  auto one = [&](auto& stub) {
    if (stub) f(*stub);
  };
  one(c.Director);
  one(c.EnvelopeStorage);
  one(c.ClientAPI);
  one(c.WhoAmI);
  one(c.ProcessState);
  one(c.ActorAgent);
  one(c.Broker);
  one(c.CoreEvents);
  one(c.SvcRegistration);
  one(c.Sentinel);
}

}  // namespace

void Client::SetEncoding(const std::string& encoding) {
  defaultEncoding_ = encoding;
  EachStub(*this, [&](auto& s) { s.Encoding = encoding; });
}

void Client::SetTimeout(busrpc::Duration timeout) {
  defaultTimeout_ = timeout;
  EachStub(*this, [&](auto& s) { s.Timeout = timeout; });
}

ClientAPIClient Client::NewClientAPI(std::string_view accountID) const {
  // Shares the token "client" with WhoAmI; only this stub carries an account identifier.
  auto c = Make<ClientAPIClient>("client");
  c.SvcParamaccountID = std::string(accountID);
  return c;
}

ActorAgentClient Client::NewActorAgent(std::string_view actorID) const {
  auto c = Make<ActorAgentClient>("actoragent");
  c.SvcParamactorID = std::string(actorID);
  return c;
}

BrokerClient Client::NewBroker(std::string_view actorID) const {
  auto c = Make<BrokerClient>("broker");
  c.SvcParamactorID = std::string(actorID);
  return c;
}

}  // namespace vesk::api
