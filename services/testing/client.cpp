#include "services/testing/client.h"

#include "client/store.h"
#include "client/tools/keys.h"

namespace vesk::services::testing {

utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const TestAccount& account,
                                                             const std::string& dir, logger::Logger log) {
  return ConnectClient(at,
                       ClientAccount{account.ID(), account.account().name(), account.account().type(),
                                     account.account().cert(), account.KeyPEM()},
                       dir, std::move(log));
}

utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const ClientAccount& account,
                                                             const std::string& dir, logger::Logger log) {
  client::COptions o;
  o.ID = account.id;
  o.Name = account.name;
  o.Type = account.type;
  o.ConnOptions = TLSOptions(at, o.Name);
  o.ConnOptions.cert_pem = account.cert_pem;
  o.ConnOptions.key_pem = account.key_pem;
  auto der = tools::ParsePEM("CERTIFICATE", account.cert_pem);
  if (!der.ok()) return der.error();
  o.TLS.Certificate = *der;
  auto store = client::FilePersistentStore::New(dir + "/pstore-" + o.Name + ".db");
  if (!store.ok()) return store.error();
  o.PersistentStore = std::make_shared<client::FilePersistentStore>(std::move(store).value());
  auto c = client::NewClient(nullptr, std::move(o), std::move(log));
  if (!c.ok()) return c.error();
  if (auto err = (*c)->Connect()) return err;
  return *c;
}

}  // namespace vesk::services::testing
