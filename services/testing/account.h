#pragma once
// Accounts for the service tests: made PENDING with a signing request on
// the test database, accepted with the daemon's client authority (so their
// certificate is the one admission knows), with their actors stored
// ENABLED; and the account's TLS connection to the daemon with the bus
// stubs, replies on the account's own inboxes.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/api/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/error.h"

namespace vesk::busrpc {
class NatsConn;
}
namespace vesk::tools {
class CustomInboxPrefixConn;
}

namespace vesk::services::testing {

struct Storages;

// Where the daemon's authorities are: a cert-dir with ServerCA.crt,
// ClientCA.crt and ClientCA.key.
struct Authorities {
  std::string cert_dir;
};

struct ActorSpec {
  std::string name;
  vesk::Actor_Kind kind;
  std::vector<std::string> roles;
};

class TestAccount {
 public:
  // Stores the account and its actors and accepts it; `dir` receives its
  // key and certificate files.
  static utils::Result<std::unique_ptr<TestAccount>> Create(Storages& s, const Authorities& auth,
                                                            const std::string& dir, const std::string& name,
                                                            vesk::Account_Type type,
                                                            const std::vector<ActorSpec>& actors = {});
  ~TestAccount();

  // Connects over TLS to the daemon's NATS port as "<name>@3.0".
  utils::Error Connect(int nats_port);

  const vesk::Account& account() const { return account_; }
  api::UUID ID() const;
  const vesk::Actor& Actor(const std::string& name) const { return actors_.at(name); }
  api::UUID ActorID(const std::string& name) const;
  // "_INBOX.<account uuid>.in.": where admission lets the account read replies.
  std::string InboxPrefix() const;

  // Valid after Connect.
  std::shared_ptr<busrpc::NatsConn> nc;
  std::shared_ptr<tools::CustomInboxPrefixConn> conn;
  std::unique_ptr<api::Client> client;
  // The Broker stub bound to one of the account's actors.
  api::BrokerClient Broker(const std::string& actor) const;

 private:
  TestAccount() = default;
  vesk::Account account_;
  std::map<std::string, vesk::Actor> actors_;
  std::string cert_file_, key_file_, ca_file_;
};

}  // namespace vesk::services::testing
