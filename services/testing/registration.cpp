#include "services/testing/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "storage/actor_storage.h"
#include "testutils/pki/pki.h"

namespace vesk::services::testing {

namespace {

busrpc::ConnectOptions BaseOptions(const Endpoint& at, const std::string& name) {
  busrpc::ConnectOptions co;
  co.url = "nats://localhost:" + std::to_string(at.port);
  co.name = name + "@3.0";
  co.secure = true;
  co.ca_pem = at.ca_pem;
  co.tls_hostname = "localhost";
  co.allow_reconnect = false;
  co.timeout = std::chrono::seconds(10);
  return co;
}

utils::Result<BusClient> Open(const busrpc::ConnectOptions& co, const std::string& inbox) {
  auto nc = busrpc::NatsConn::Connect(co);
  if (!nc.ok()) return nc.error();
  BusClient c;
  c.nc = *nc;
  c.conn = std::make_shared<tools::CustomInboxPrefixConn>(c.nc, inbox);
  c.api = std::make_unique<api::Client>(c.conn);
  return c;
}

}  // namespace

utils::Result<BusClient> ConnectAnonymous(const Endpoint& at, const std::string& user) {
  auto co = BaseOptions(at, "anonymous-test");
  co.user = user;
  return Open(co, "_INBOX.anon-" + user + ".in.");
}

utils::Result<BusClient> ConnectWithCertificate(const Endpoint& at, const std::string& account_id,
                                                const std::string& cert_pem, const std::string& key_pem,
                                                const std::string& dir) {
  auto co = BaseOptions(at, "cert-test");
  co.cert_file = dir + "/" + account_id + ".crt";
  co.key_file = dir + "/" + account_id + ".key";
  std::ofstream(co.cert_file) << cert_pem;
  std::ofstream(co.key_file) << key_pem;
  return Open(co, "_INBOX." + account_id + ".in.");
}

utils::Result<BusClient> ConnectWithSession(const Endpoint& at, const std::string& account_id,
                                            const std::string& token) {
  auto co = BaseOptions(at, "session-test");
  co.token = "session#" + token;
  return Open(co, "_INBOX." + account_id + ".in.");
}

vesk::RegistrationRequest RegistrationRequestOf(const std::string& name, const std::string& csr_pem,
                                                const std::vector<ActorDef>& actors) {
  vesk::RegistrationRequest req;
  req.set_name(name);
  req.set_type(vesk::Account::ACTOR);
  req.set_csr(csr_pem);
  for (const auto& a : actors) {
    vesk::Actor* actor = req.add_actorlist();
    actor->set_name(a.name);
    actor->set_kind(a.kind);
  }
  return req;
}

void RegistrationFixture::Serve(std::vector<std::string> flags) {
  flags.insert(flags.begin(), "serve");
  pid_ = Spawn(std::move(flags), "serve");
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(WaitForServeLog("Server started, now waiting for a signal")) << ServeLog();
  std::smatch m;
  std::string log = ServeLog();
  static const std::regex kListening("Listening for client connections on localhost:([0-9]+)");
  ASSERT_TRUE(std::regex_search(log, m, kListening)) << log;
  nats_port_ = std::stoi(m[1]);
}

std::string RegistrationFixture::ServeLog() const { return server::testing::ReadFile(dir_ + "/serve.err"); }

bool RegistrationFixture::WaitForServeLog(const std::string& part, std::chrono::milliseconds limit) const {
  return Eventually([&] { return ServeLog().find(part) != std::string::npos; }, limit);
}

Endpoint RegistrationFixture::At() const {
  return Endpoint{nats_port_, server::testing::ReadFile(dir_ + "/certs/ServerCA.crt")};
}

DaemonStorages& RegistrationFixture::Store() {
  if (!store_) store_ = std::make_unique<DaemonStorages>(DaemonStorages::Open(db_->dsn()));
  return *store_;
}

int RegistrationFixture::Accept(const std::string& name) { return Run({"account", "accept", name}); }

void RegistrationFixture::EnableActors(const std::string& account_id) {
  auto ctx = utils::Context::Background();
  for (auto a : Store().actors->ListAccount(ctx, api::MustUUIDFromString(account_id))) {
    a.set_status(vesk::Actor::ENABLED);
    auto r = Store().actors->Update(ctx, a);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

RegisteredAccount RegistrationFixture::RegisterAccount(const std::string& name, const std::vector<ActorDef>& actors) {
  RegisteredAccount acc;
  acc.name = name;
  acc.key_pem = testutils::MakeKey();
  acc.csr_pem = testutils::MakeCSR(acc.key_pem, name);
  auto anon = ConnectAnonymous(At(), "reg-" + name);
  EXPECT_TRUE(anon.ok()) << anon.error().message();
  if (!anon.ok()) return acc;
  auto req = RegistrationRequestOf(name, acc.csr_pem, actors);
  auto first = anon->api->SvcRegistration->Register(req);
  EXPECT_TRUE(first.ok()) << first.error().message();
  if (!first.ok()) return acc;
  acc.id = api::MustUUIDFromBytes(first->id()).String();
  EXPECT_EQ(Accept(name), 0) << server::testing::ReadFile(dir_ + "/run.err");
  EnableActors(acc.id);
  auto accepted = anon->api->SvcRegistration->Register(req);
  EXPECT_TRUE(accepted.ok()) << accepted.error().message();
  if (!accepted.ok()) return acc;
  EXPECT_EQ(accepted->registrationstatus(), vesk::Registration::ACCEPTED);
  acc.registration = *accepted;
  acc.cert_pem = accepted->signedcertificate();
  auto c = ConnectWithCertificate(At(), acc.id, acc.cert_pem, acc.key_pem, dir_);
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (c.ok()) acc.client = std::move(*c);
  return acc;
}

}  // namespace vesk::services::testing
