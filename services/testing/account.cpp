/*
 * Builds an account that the daemon will admit. Create stores it with a signing request, has
 * AccountAccept sign it with the client authority, and stores the actors under the accepted id,
 * returning the first error it meets. Connect then presents the issued certificate with the key
 * kept since Create and fills bus, which Broker needs; the id lookups need only Create.
 */
#include "services/testing/account.h"

#include "client/api/busrpc/conn.h"
#include "client/api/records.h"
#include "client/tools/keys.h"
#include "services/control/accounts.h"
#include "services/testing/storages.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "testutils/pki/pki.h"

namespace vesk::services::testing {

using utils::Error;

utils::Result<std::unique_ptr<TestAccount>> TestAccount::Create(Storages& s, const Authorities& auth,
                                                                const std::string& dir, const std::string& name,
                                                                vesk::Account_Type type,
                                                                const std::vector<ActorSpec>& actors) {
  const utils::Context ctx = utils::Context::Background();
  std::unique_ptr<TestAccount> t(new TestAccount());
  t->key_pem_ = testutils::MakeKey();
  t->dir_ = dir;
  vesk::Account a;
  a.set_name(name);
  a.set_type(type);
  a.set_status(vesk::Account::PENDING);
  // Made from the key kept in key_pem_, so the certificate issued for it fits that key in Connect.
  a.set_csr(testutils::MakeCSR(t->key_pem_, name));
  auto made = s.accounts->Create(ctx, a);
  if (!made.ok()) return made.error();
  // One switch for both reads, so certificate and key come from the same source.
  const bool files = !auth.cert_dir.empty();
  auto ca = files ? tools::ReadPEMCertificate(auth.cert_dir + "/ClientCA.crt") : tools::ParsePEMCertificate(auth.ca_pem);
  if (!ca.ok()) return ca.error();
  auto ca_key =
      files ? tools::ReadPEMPrivateKey(auth.cert_dir + "/ClientCA.key") : tools::ParsePEMPrivateKey(auth.ca_key_pem);
  if (!ca_key.ok()) return ca_key.error();
  auto accepted = control::AccountAccept(ctx, *s.accounts, ca->get(), ca_key->get(), api::GetIDAsUUID(*made),
                                         utils::Time::Now().Add(std::chrono::hours(24)));
  if (!accepted.ok()) return accepted.error();
  // The accepted record, not the one first stored, holds the certificate that Connect presents.
  t->account_ = *accepted;
  for (const auto& spec : actors) {
    vesk::Actor actor;
    actor.set_name(spec.name);
    actor.set_kind(spec.kind);
    actor.set_status(vesk::Actor::ENABLED);
    actor.set_accountid(t->account_.id());
    for (const auto& r : spec.roles) actor.add_roles(r);
    auto stored = s.actors->Create(ctx, actor);
    if (!stored.ok()) return stored.error();
    t->actors_[spec.name] = *stored;
  }
  return t;
}

TestAccount::~TestAccount() {
  // Users of the connection go before it is closed. nc is null when Connect never succeeded.
  bus.api.reset();
  bus.conn.reset();
  if (bus.nc) bus.nc->Close();
}

api::UUID TestAccount::ID() const { return api::GetIDAsUUID(account_); }

// An actor name not given to Create makes at() throw std::out_of_range.
api::UUID TestAccount::ActorID(const std::string& name) const { return api::GetIDAsUUID(actors_.at(name)); }

std::string TestAccount::InboxPrefix() const { return AccountInbox(ID().String()); }

utils::Error TestAccount::Connect(const Endpoint& at) {
  auto c = ConnectWithCertificate(at, ID().String(), account_.cert(), key_pem_, dir_, account_.name());
  if (!c.ok()) return c.error();
  // Reached only on success; a failed attempt leaves bus as it was.
  bus = std::move(*c);
  return Error();
}

api::BrokerClient TestAccount::Broker(const std::string& actor) const {
  // Dereferences bus.api, so Connect must have succeeded before.
  return bus.api->NewBroker(ActorID(actor).String());
}

}  // namespace vesk::services::testing
