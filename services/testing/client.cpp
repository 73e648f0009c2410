/*
 * Builds the client library's options from an account's pieces and turns them into connected
 * clients. ClientOptions does the shared work of parsing the PEM texts and opening the store;
 * ActorClientOptions adds an actor list to its result, and the ConnectClient overload for a
 * TestAccount only repacks the account for the overload that makes the client and connects it. The
 * first error met is returned and the later steps do not run. ActivatePipelineWith stands apart:
 * it needs a client that is already connected.
 */
#include "services/testing/client.h"

#include "client/store.h"
#include "client/tools/keys.h"

namespace vesk::services::testing {

utils::Result<client::COptions> ClientOptions(const Endpoint& at, const ClientAccount& account,
                                              const std::string& dir) {
  client::COptions o;
  o.ID = account.id;
  o.Name = account.name;
  o.Type = account.type;
  o.ConnOptions.url = "nats://localhost:" + std::to_string(at.port);
  o.ConnOptions.allow_reconnect = false;
  o.ConnOptions.timeout = std::chrono::seconds(10);
  auto cert = tools::ParsePEM("CERTIFICATE", account.cert_pem);
  if (!cert.ok()) return cert.error();
  o.TLS.Certificate = *cert;
  auto key = tools::ParsePEMPrivateKey(account.key_pem);
  if (!key.ok()) return key.error();
  // key->release() gives the raw key away, so `key` no longer owns it and must not be used after
  // this line.
  o.TLS.PrivKey = client::AdoptPKey(key->release());
  auto ca = tools::ParsePEM("CERTIFICATE", at.ca_pem);
  if (!ca.ok()) return ca.error();
  o.TLS.RootCAs = {*ca};
  // The account name is part of the file name: with dir "/tmp/t" and name "demo" the store is
  // "/tmp/t/pstore-demo.db". Two accounts of one name therefore need different directories, or
  // they open the same file.
  auto store = client::FilePersistentStore::New(dir + "/pstore-" + account.name + ".db");
  if (!store.ok()) return store.error();
  o.PersistentStore = std::make_shared<client::FilePersistentStore>(std::move(store).value());
  return o;
}

utils::Result<client::COptions> ActorClientOptions(const Endpoint& at, const RegisteredAccount& account,
                                                   const std::map<std::string, std::string>& services,
                                                   const std::string& dir) {
  // The id of a registered account is text here, so it is parsed first; a malformed one ends the
  // call before a store is opened.
  auto id = api::UUIDFromString(account.id);
  if (!id.ok()) return id.error();
  auto o = ClientOptions(at, ClientAccount{*id, account.name, vesk::Account::ACTOR, account.cert_pem, account.key_pem},
                         dir);
  if (!o.ok()) return o.error();
  for (const auto& actor : account.registration.actorlist()) {
    client::ActorOptions a;
    a.Actor = actor;
    // The lookup goes by actor name. An actor that `services` does not list keeps the default
    // service type and still goes into the list.
    if (auto it = services.find(actor.name()); it != services.end()) a.Service.Type = it->second;
    o->ActorList.push_back(std::move(a));
  }
  return o;
}

utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const TestAccount& account,
                                                             const std::string& dir, logger::Logger log) {
  return ConnectClient(at,
                       ClientAccount{account.ID(), account.account().name(), account.account().type(),
                                     account.account().cert(), account.KeyPEM()},
                       dir, std::move(log));
}

utils::Result<std::shared_ptr<client::Client>> ConnectClient(const Endpoint& at, const ClientAccount& account,
                                                             const std::string& dir, logger::Logger log) {
  auto o = ClientOptions(at, account, dir);
  if (!o.ok()) return o.error();
  // Options and logger are moved into the client, so neither may be read after this line.
  auto c = client::NewClient(nullptr, std::move(o).value(), std::move(log));
  if (!c.ok()) return c.error();
  if (auto err = (*c)->Connect()) return err;
  return *c;
}

utils::Error ActivatePipelineWith(const client::Client& ctl, const std::string& name, const std::string& graph_yaml) {
  vesk::PipelineInfo info;
  info.set_name(name);
  info.set_version("1");
  // Saving comes first because the status change below refers to the pipeline by the same name and
  // version. `info` is reused for both calls, and its status is set only after the save.
  auto saved = ctl.PipelineSave(info, graph_yaml);
  if (saved.err) return utils::Error::Wrap("saving pipeline " + name, saved.err);
  info.set_status(vesk::PipelineInfo::ACTIVE);
  auto active = ctl.PipelineSetStatus(info);
  if (active.err) return utils::Error::Wrap("activating pipeline " + name, active.err);
  return {};
}

}  // namespace vesk::services::testing
