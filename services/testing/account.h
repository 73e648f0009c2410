#pragma once
// Accounts for the service tests: made PENDING with a signing request on
// the test database, accepted with the daemon's client authority (so their
// certificate is the one admission knows), with their actors stored
// ENABLED; and the account's connection to the daemon with its
// certificate.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/api/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "services/testing/connect.h"
#include "utils/error.h"

namespace vesk::services::testing {

struct Storages;

// Where the daemon's authorities are: a cert-dir with the client
// authority, ClientCA.crt and ClientCA.key; or, without a cert-dir, the
// client authority's certificate and key in PEM.
struct Authorities {
  std::string cert_dir;
  std::string ca_pem{}, ca_key_pem{};
};

// One actor of an account, stored or asked for in a registration.
struct ActorSpec {
  ActorSpec(std::string name, vesk::Actor_Kind kind = vesk::Actor::WORKER, std::vector<std::string> roles = {})
      : name(std::move(name)), kind(kind), roles(std::move(roles)) {}
  std::string name;
  vesk::Actor_Kind kind;
  std::vector<std::string> roles;
};

class TestAccount {
 public:
  // Stores the account and its actors and accepts it; `dir` receives its
  // key and certificate files when it connects.
  static utils::Result<std::unique_ptr<TestAccount>> Create(Storages& s, const Authorities& auth,
                                                            const std::string& dir, const std::string& name,
                                                            vesk::Account_Type type,
                                                            const std::vector<ActorSpec>& actors = {});
  ~TestAccount();

  // Connects with its certificate as "<name>@3.0".
  utils::Error Connect(const Endpoint& at);

  const vesk::Account& account() const { return account_; }
  api::UUID ID() const;
  const vesk::Actor& Actor(const std::string& name) const { return actors_.at(name); }
  api::UUID ActorID(const std::string& name) const;
  // The account's private key in PEM (its certificate is account().cert()).
  const std::string& KeyPEM() const { return key_pem_; }
  // "_INBOX.<account uuid>.in.": where admission lets the account read replies.
  std::string InboxPrefix() const;

  // Valid after Connect.
  BusClient bus;
  // The Broker stub bound to one of the account's actors.
  api::BrokerClient Broker(const std::string& actor) const;

 private:
  TestAccount() = default;
  vesk::Account account_;
  std::map<std::string, vesk::Actor> actors_;
  std::string key_pem_, dir_;
};

}  // namespace vesk::services::testing
