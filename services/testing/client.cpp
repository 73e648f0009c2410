#include "services/testing/client.h"

#include "client/store.h"
#include "client/tools/keys.h"

namespace vesk::services::testing {

utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const TestAccount& account,
                                                             const std::string& dir, logger::Logger log) {
  client::COptions o;
  o.ID = account.ID();
  o.Name = account.account().name();
  o.Type = account.account().type();
  o.ConnOptions = TLSOptions(at, o.Name);
  o.ConnOptions.cert_pem = account.account().cert();
  o.ConnOptions.key_pem = account.KeyPEM();
  auto der = tools::ParsePEM("CERTIFICATE", account.account().cert());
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
