#include "services/testing/client.h"

#include "client/store.h"
#include "client/tools/keys.h"

namespace vesk::services::testing {

utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const TestAccount& account,
                                                             const std::string& dir) {
  client::COptions o;
  o.Name = account.account().name();
  o.Type = account.account().type();
  o.ConnOptions.url = "nats://localhost:" + std::to_string(at.port);
  o.ConnOptions.allow_reconnect = false;
  o.ConnOptions.timeout = std::chrono::seconds(10);
  auto cert = tools::ParsePEM("CERTIFICATE", account.account().cert());
  if (!cert.ok()) return cert.error();
  o.TLS.Certificate = *cert;
  auto key = tools::ParsePEMPrivateKey(account.KeyPEM());
  if (!key.ok()) return key.error();
  o.TLS.PrivKey = client::AdoptPKey(key->release());
  auto ca = tools::ParsePEM("CERTIFICATE", at.ca_pem);
  if (!ca.ok()) return ca.error();
  o.TLS.RootCAs = {*ca};
  auto store = client::FilePersistentStore::New(dir + "/pstore.db");
  if (!store.ok()) return store.error();
  o.PersistentStore = std::make_shared<client::FilePersistentStore>(std::move(store).value());

  auto c = client::NewClient(nullptr, std::move(o), logger::Logger());
  if (!c.ok()) return c.error();
  if (auto err = (*c)->Connect()) return err;
  return *c;
}

}  // namespace vesk::services::testing
