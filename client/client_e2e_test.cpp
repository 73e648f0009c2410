// A program's client against the built veskd serve, as a new user meets
// it: anonymous first contact, keys, registration, acceptance by the
// operator, then the connection by certificate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include "client/client.h"
#include "client/errors.h"
#include "client/tools/inbox_conn.h"
#include "client/tools/keys.h"
#include "client/tools/tls_probe.h"
#include "services/testing/serve.h"
#include "testutils/pki/pki.h"

namespace vesk::client {
namespace {

using server::testing::Has;
using server::testing::ReadFile;

// The package values of vesk-client for one test.
class AsVeskClient {
 public:
  AsVeskClient() : name_(ClientName), version_(ClientVersion) {
    ClientName = "vesk-client";
    ClientVersion = "3.5.0";
  }
  ~AsVeskClient() {
    ClientName = name_;
    ClientVersion = version_;
  }

 private:
  std::string name_, version_;
};

// A program's start-up from its configuration file: the TLS files found,
// the options read, the client made, its log lines kept.
struct ClientProgram {
  std::string dir;
  std::string config_file;
  std::shared_ptr<logger::BufferWriter> out = std::make_shared<logger::BufferWriter>();
  logger::Logger log{logger::BaseLogger(out)};
  std::shared_ptr<Client> client;

  // tweak changes the options before the client is made.
  vesk::utils::Error Start(const std::function<void(COptions&)>& tweak = {}) {
    config::Config cfg;
    cfg.SetConfigFile(config_file);
    if (auto err = cfg.ReadInConfig()) return err;
    auto saver = LoadTLSOptionFiles(cfg, config_file, log);
    if (!saver.ok()) return saver.error();
    auto o = COptionsFromConfig(cfg, vesk::Account_Type_ACTOR, dir, log);
    if (!o.ok()) return o.error();
    o->TLS.TLSSaver = *saver;
    if (tweak) tweak(*o);
    auto c = NewClient(out, std::move(o).value(), log);
    if (!c.ok()) return c.error();
    client = *c;
    return {};
  }

  // The first logged line with this message, parsed; null when none.
  nlohmann::json Line(const std::string& message) const {
    for (const auto& l : out->Lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("message", "") == message) return j;
    }
    return nullptr;
  }
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Keys and values of the certificate file, in their written order.
std::vector<std::pair<std::string, std::string>> CertFile(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  YAML::Node root = YAML::LoadFile(path);
  for (const auto& kv : root) out.emplace_back(kv.first.Scalar(), kv.second.IsScalar() ? kv.second.Scalar() : "");
  return out;
}

std::string Value(const std::vector<std::pair<std::string, std::string>>& kv, const std::string& key) {
  for (const auto& [k, v] : kv) {
    if (k == key) return v;
  }
  return "<missing>";
}

std::vector<std::string> Keys(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::string> keys;
  for (const auto& p : kv) keys.push_back(p.first);
  return keys;
}

std::string Fingerprint(const std::string& pem) {
  auto der = tools::ParsePEM("CERTIFICATE", pem);
  return der.ok() ? "SHA256:" + tools::SHA256Fingerprint(*der) : "<bad pem>";
}

// The machine's name when it resolves to 127.0.0.1 and is not "localhost";
// empty otherwise.
std::string LoopbackHostName() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  std::string host = name;
  if (host.empty() || host == "localhost") return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return "";
  bool loopback = false;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK) loopback = true;
  }
  ::freeaddrinfo(res);
  return loopback ? host : "";
}

class ClientServeTest : public services::testing::ServeFixture {
 protected:
  ClientServeTest() : ServeFixture("/tmp/vesk-client-e2e-") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServeWithMonitor();
    if (HasFatalFailure()) return;
    app_dir_ = dir_ + "/acme";
    std::filesystem::create_directories(app_dir_);
    std::ofstream(app_dir_ + "/vesk-client.yaml") << "account-name: acme\n"
                                                  << "nats-url: nats://localhost:" << nats_port_ << "\n"
                                                  << "actors:\n"
                                                  << "  em:\n"
                                                  << "    kind: emitter\n"
                                                  << "  w:\n"
                                                  << "    kind: worker\n"
                                                  << "    service:\n"
                                                  << "      type: demo.hello\n";
  }

  std::unique_ptr<ClientProgram> NewProgram(const std::function<void(COptions&)>& tweak = {}) {
    auto p = std::make_unique<ClientProgram>();
    p->dir = app_dir_;
    p->config_file = app_dir_ + "/vesk-client.yaml";
    auto err = p->Start(tweak);
    EXPECT_FALSE(err) << err.message();
    if (err) return nullptr;
    return p;
  }

  std::string ServerCA() const { return ReadFile(dir_ + "/certs/ServerCA.crt"); }

  std::string app_dir_;
};

TEST_F(ClientServeTest, RegistersAnonymouslyThenConnectsByCertificate) {
  AsVeskClient as;
  const std::string certs = app_dir_ + "/acme.certs";

  // First contact: nothing to verify the server with.
  auto first = NewProgram();
  ASSERT_TRUE(first);
  auto& c = *first->client;
  ASSERT_FALSE(c.Connect()) << first->out->Contents();
  EXPECT_FALSE(c.Authenticated());
  ASSERT_NE(first->Line("Anonymous connection"), nullptr);
  auto warn = first->Line("Server certificate not verified: no root CA configured");
  ASSERT_NE(warn, nullptr) << first->out->Contents();
  EXPECT_EQ(warn["level"], "warn");
  EXPECT_EQ(warn["fingerprint"], Fingerprint(ServerCA())) << "the fingerprint the operator can compare";

  ASSERT_FALSE(c.CreateKey());
  EXPECT_TRUE(c.CreateKey().Is(ErrAlreadyExists));
  ASSERT_FALSE(c.CreateCSR("localhost", "vesk", "veskctl"));
  auto pending = c.Register();
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  EXPECT_EQ(pending->registrationstatus(), vesk::Registration::PENDING);
  ASSERT_EQ(pending->id().size(), 16u);
  const api::UUID account_id = api::MustUUIDFromBytes(pending->id());
  EXPECT_EQ(c.ID(), account_id);
  auto actors = c.GetActorOptionsList();
  ASSERT_EQ(actors.size(), 2u);
  std::map<std::string, std::string> ids;
  for (const auto& a : actors) {
    EXPECT_EQ(a.Actor.id().size(), 16u) << a.Actor.name();
    ids[a.Actor.name()] = a.Actor.id();
  }
  EXPECT_EQ(c.GetActorOptionsByName("w")->Service.Type, "demo.hello") << "the configured service stays";

  EXPECT_EQ(Mode(certs), 0600u);
  auto saved = CertFile(certs);
  EXPECT_EQ(Value(saved, "tls.private-key").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(Has(Value(saved, "tls.csr"), "-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_EQ(Value(saved, "tls.certificate"), "") << "cleared by the new request";
  EXPECT_EQ(Value(saved, "tls.rootca"), "<missing>");
  const auto keys_before = Keys(saved);

  // The operator accepts.
  ASSERT_EQ(Accept("acme"), 0);
  EXPECT_TRUE(Has(ReadFile(dir_ + "/run.err") + ReadFile(dir_ + "/run.out"),
                  R"(Successfully accepted the account \"acme\".)"));

  auto accepted = c.Register();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->registrationstatus(), vesk::Registration::ACCEPTED);
  saved = CertFile(certs);
  EXPECT_TRUE(Has(Value(saved, "tls.certificate"), "-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(Value(saved, "tls.rootca"), ServerCA());
  auto keys_after = keys_before;
  keys_after.push_back("tls.rootca");
  EXPECT_EQ(Keys(saved), keys_after) << "the certificate in place, the root CA appended";
  EXPECT_EQ(Mode(certs), 0600u);
  auto pinned = first->Line("Saving the server CA received at registration as the trusted root CA");
  ASSERT_NE(pinned, nullptr) << first->out->Contents();
  EXPECT_EQ(pinned["level"], "warn");
  EXPECT_EQ(pinned["fingerprint"], Fingerprint(ServerCA()));
  c.Close();
  EXPECT_FALSE(c.Connected());

  // The next start finds its identity in the files.
  auto second = NewProgram();
  ASSERT_TRUE(second);
  auto& d = *second->client;
  ASSERT_FALSE(d.Connect()) << second->out->Contents();
  EXPECT_TRUE(d.Authenticated());
  EXPECT_EQ(second->Line("Anonymous connection"), nullptr);
  EXPECT_EQ(second->Line("Server certificate not verified: no root CA configured"), nullptr);
  auto me = d.WhoAmI("acme");
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(me->id(), account_id.ToBytes());
  EXPECT_EQ(d.ID(), account_id);
  auto list = d.GetActorOptionsList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Actor.name(), "em");
  EXPECT_EQ(list[0].Actor.id(), ids["em"]) << "UpdateActors brought the server's record";
  EXPECT_EQ(list[1].Actor.name(), "w");
  EXPECT_EQ(list[1].Actor.id(), ids["w"]);
  EXPECT_EQ(list[1].Service.Type, "demo.hello");
  EXPECT_TRUE(Has(Connz(), "acme@3.0(vesk-client@3.5.0)")) << Connz();

  // An authenticated client only declares its actors: were its CSR sent,
  // the daemon would ask for a certificate reset first.
  ASSERT_FALSE(d.GetOptions().TLS.CSR.empty());
  auto update = d.Register();
  ASSERT_TRUE(update.ok()) << update.error().message();
  EXPECT_EQ(update->registrationstatus(), vesk::Registration::ACCEPTED);
  d.Close();

  // Another authority as the root CA: the daemon's certificate is refused.
  const std::string other_ca = testutils::MakeCA("localhost").cert_pem;
  auto third = NewProgram([&](COptions& o) { o.TLS.RootCAs = {*tools::ParsePEM("CERTIFICATE", other_ca)}; });
  ASSERT_TRUE(third);
  auto refused = third->client->Connect();
  ASSERT_TRUE(refused) << "connected through a server certificate of another authority";
  EXPECT_FALSE(Has(refused.message(), "WhoAmI")) << "refused by the handshake, not later: " << refused.message();
  EXPECT_FALSE(third->client->Connected());
}

TEST_F(ClientServeTest, UpdateActorsKeepsUnknownAndAddsServerOnlyActors) {
  auto first = NewProgram();
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->client->Connect());
  ASSERT_FALSE(first->client->CreateKey());
  ASSERT_FALSE(first->client->CreateCSR("localhost", "vesk", "veskctl"));
  ASSERT_TRUE(first->client->Register().ok());
  ASSERT_EQ(Accept("acme"), 0);
  ASSERT_TRUE(first->client->Register().ok());
  first->client->Close();

  // Configured here: w and a ghost the daemon never heard of; em is known
  // to the daemon only.
  auto p = NewProgram([](COptions& o) {
    std::vector<ActorOptions> list;
    for (auto& a : o.ActorList) {
      if (a.Actor.name() == "w") list.push_back(a);
    }
    ActorOptions ghost;
    ghost.Actor.set_name("ghost");
    ghost.Service.Type = "demo.counter";
    list.push_back(ghost);
    o.ActorList = list;
  });
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->client->Connect()) << p->out->Contents();
  auto list = p->client->GetActorOptionsList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Actor.name(), "w");
  EXPECT_EQ(list[0].Actor.id().size(), 16u);
  EXPECT_EQ(list[0].Service.Type, "demo.hello");
  EXPECT_EQ(list[1].Actor.name(), "ghost");
  EXPECT_TRUE(list[1].Actor.id().empty()) << "stays as configured";
  EXPECT_EQ(list[1].Service.Type, "demo.counter");
  EXPECT_EQ(list[2].Actor.name(), "em");
  EXPECT_EQ(list[2].Actor.id().size(), 16u);
  EXPECT_EQ(list[2].Service.Type, "") << "a server-only actor has no service";
  EXPECT_FALSE(p->client->GetActorOptions(api::MustUUIDFromBytes(list[2].Actor.id())) == std::nullopt);
}

// A new key made while the old request waits: the certificate the daemon
// signed for the old key is not saved next to the new one.
TEST_F(ClientServeTest, RegisterRefusesACertificateForAnotherKey) {
  auto p = NewProgram();
  ASSERT_TRUE(p);
  auto& c = *p->client;
  ASSERT_FALSE(c.Connect());
  ASSERT_FALSE(c.CreateKey());
  ASSERT_FALSE(c.CreateCSR("localhost", "vesk", "veskctl"));
  ASSERT_TRUE(c.Register().ok());
  ASSERT_EQ(Accept("acme"), 0);
  ASSERT_FALSE(c.CreateKey(true));
  auto r = c.Register();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the signed certificate does not match the private key");
  EXPECT_TRUE(c.GetOptions().TLS.Certificate.empty());
  EXPECT_EQ(Value(CertFile(app_dir_ + "/acme.certs"), "tls.certificate"), "");
}

TEST_F(ClientServeTest, TimeoutRootCAAndSecrets) {
  // The configured time-out reaches every stub, also after a new connect.
  auto p = NewProgram([](COptions& o) { o.NatsTimeout = std::chrono::seconds(2); });
  ASSERT_TRUE(p);
  auto& c = *p->client;
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(c.Connect()) << p->out->Contents();
    auto a = c.API();
    auto k = c.Control();
    ASSERT_TRUE(a && k);
    const busrpc::Duration two = std::chrono::seconds(2);
    EXPECT_EQ(a->DefaultTimeout(), two);
    for (auto t : {a->Director->Timeout, a->EnvelopeStorage->Timeout, a->ClientAPI->Timeout, a->WhoAmI->Timeout,
                   a->ProcessState->Timeout, a->CoreEvents->Timeout, a->SvcRegistration->Timeout,
                   a->Sentinel->Timeout}) {
      EXPECT_EQ(t, two) << "round " << round;
    }
    for (auto t : {k->Account->Timeout, k->Actor->Timeout, k->Envelope->Timeout, k->Pipeline->Timeout,
                   k->Logs->Timeout, k->PMProcess->Timeout, k->Process->Timeout, k->Debug->Timeout}) {
      EXPECT_EQ(t, two) << "round " << round;
    }
    EXPECT_TRUE(Has(std::dynamic_pointer_cast<tools::CustomInboxPrefixConn>(a->nc())->InboxPrefix, "_INBOX.anon-"));
  }
  // A second connect closed the first connection.
  auto before = c.GetConn();
  ASSERT_FALSE(c.Connect());
  EXPECT_TRUE(before->IsClosed());
  EXPECT_FALSE(c.GetConn()->IsClosed());
  c.Close();

  // Without a time-out the stubs keep their own.
  auto plain = NewProgram();
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->client->Connect());
  EXPECT_EQ(plain->client->API()->SvcRegistration->Timeout, busrpc::Duration(std::chrono::seconds(5)));
  plain->client->Close();

  // With the daemon's authority as root CA the first contact is verified,
  // host name included.
  const std::string ca_der = *tools::ParsePEM("CERTIFICATE", ServerCA());
  auto verified = NewProgram([&](COptions& o) { o.TLS.RootCAs = {ca_der}; });
  ASSERT_TRUE(verified);
  ASSERT_FALSE(verified->client->Connect()) << verified->out->Contents();
  EXPECT_EQ(verified->Line("Server certificate not verified: no root CA configured"), nullptr);
  verified->client->Close();
  auto by_ip = NewProgram([&](COptions& o) {
    o.TLS.RootCAs = {ca_der};
    o.ConnOptions.url = "nats://127.0.0.1:" + std::to_string(nats_port_);
  });
  ASSERT_TRUE(by_ip);
  auto ip_err = by_ip->client->Connect();
  EXPECT_FALSE(ip_err) << ip_err.message();
  by_ip->client->Close();
  // The machine's own name reaches the server too, but the server's
  // certificate does not name it: the URL's host is checked.
  if (std::string host = LoopbackHostName(); !host.empty()) {
    auto by_name = NewProgram([&](COptions& o) {
      o.TLS.RootCAs = {ca_der};
      o.ConnOptions.url = "nats://" + host + ":" + std::to_string(nats_port_);
    });
    ASSERT_TRUE(by_name);
    EXPECT_TRUE(by_name->client->Connect()) << "a certificate without " << host << " was accepted for it";
  }
  auto other = NewProgram([&](COptions& o) {
    o.TLS.RootCAs = {*tools::ParsePEM("CERTIFICATE", testutils::MakeCA("localhost").cert_pem)};
  });
  ASSERT_TRUE(other);
  auto other_err = other->client->Connect();
  EXPECT_TRUE(other_err) << "an anonymous connection accepted another authority's server";
  auto wrong_host = NewProgram([&](COptions& o) {
    o.TLS.RootCAs = {ca_der};
    o.ConnOptions.url = "nats://localhost:" + std::to_string(nats_port_);
    o.ConnOptions.tls_hostname = "not-the-server.example";
  });
  ASSERT_TRUE(wrong_host);
  auto host_err = wrong_host->client->Connect();
  EXPECT_TRUE(host_err) << "a certificate for another host name was accepted";

  // A root CA that does not parse fails before any connection.
  auto bad = NewProgram([](COptions& o) { o.TLS.RootCAs = {"not DER"}; });
  ASSERT_TRUE(bad);
  auto err = bad->client->Connect();
  EXPECT_EQ(err.message().rfind("Cannot parse root ca: ", 0), 0u) << err.message();

  // User information in the URL never reaches the log, whatever the
  // connection's outcome; the certificate mode logs the URL.
  for (bool with_cert : {false, true}) {
    auto leaky = NewProgram([&](COptions& o) {
      o.ConnOptions.url = "nats://acme:hunter2@localhost:" + std::to_string(nats_port_);
      if (with_cert) {
        o.TLS.Certificate = *tools::ParsePEM("CERTIFICATE", ServerCA());
        auto key = tools::ReadPEMPrivateKey(dir_ + "/certs/ServerCA.key");
        ASSERT_TRUE(key.ok()) << key.error().message();
        (void)o.TLS.SetPrivKey(AdoptPKey(key->release()));
      }
    });
    ASSERT_TRUE(leaky);
    (void)leaky->client->Connect();
    leaky->client->Close();
    const std::string logged = leaky->out->Contents();
    EXPECT_FALSE(Has(logged, "hunter2")) << logged;
    if (with_cert) {
      auto line = leaky->Line("Setting up TLS certs");
      ASSERT_NE(line, nullptr) << logged;
      EXPECT_EQ(line["url"], "nats://localhost:" + std::to_string(nats_port_));
      EXPECT_EQ(line["account-name"], "acme@3.0");
    }
  }
}

}  // namespace
}  // namespace vesk::client
