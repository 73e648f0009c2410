/*
 * Runs veskd for a test and brings accounts, clients and pipelines to it by two roads. NewAccount
 * and NewLineAccount write straight to the storages; RegisterAccount and NewVeskClient register
 * over the bus, accept with the veskd command, enable the actors in the storage and register
 * again. The helpers share the fixture's directory, the NATS port of the last serve, the daemon's
 * pid and the storages opened in SetUp. Most steps report through EXPECT and return null or a
 * partly filled account, so callers check the result before using it.
 */
#include "services/testing/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "server/testing/http.h"
#include "services/testing/client.h"
#include "services/testing/http.h"
#include "services/testing/pipeline.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "testutils/pki/pki.h"

namespace vesk::services::testing {

using server::testing::ReadFile;

void ServeFixture::SetUp() {
  DaemonFixture::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it must be asked
  // for here before db_ is used.
  if (IsSkipped() || HasFatalFailure()) return;
  auto s = Storages::Open(db_->dsn(), false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  storages_ = *s;
}

Endpoint ServeFixture::At() const { return Endpoint{nats_port_, ReadFile(dir_ + "/certs/ServerCA.crt")}; }

void ServeFixture::ServeWithMonitor(std::vector<std::string> flags) {
  // Connz reads its page from this port, so it is kept in the fixture as well as passed to the
  // daemon.
  monitor_port_ = FreePort();
  flags.insert(flags.end(), {"--gnatsd.http_host", "127.0.0.1", "--gnatsd.http_port", std::to_string(monitor_port_)});
  Serve(std::move(flags));
}

void ServeFixture::ServeAgain(std::vector<std::string> flags) {
  // The port is still that of the previous serve; 0 means there was none to repeat.
  ASSERT_NE(nats_port_, 0) << "never served";
  flags.insert(flags.end(), {"--nats-port", std::to_string(nats_port_)});
  Serve(std::move(flags));
}

int ServeFixture::Kill() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  // The process is reaped before its error file is renamed, so nothing more is written to it.
  int st = Wait(pid_);
  // From here a second Kill, DaemonKiB and ResetDaemonPeak see that no daemon runs and return
  // early.
  pid_ = -1;
  // Kills are numbered from 1, so the first leaves serve-killed-1.err; EarlierLogs reads the files
  // back from 1 to kills_.
  std::rename((dir_ + "/serve.err").c_str(), (dir_ + "/serve-killed-" + std::to_string(++kills_) + ".err").c_str());
  return st;
}

std::string ServeFixture::EarlierLogs() const {
  std::string out;
  for (int i = 1; i <= kills_; ++i) out += ReadFile(dir_ + "/serve-killed-" + std::to_string(i) + ".err");
  return out;
}

std::unique_ptr<VeskClient> ServeFixture::NewVeskClient(const std::string& binary, const std::string& name,
                                                        const std::string& actors) {
  auto c = std::make_unique<VeskClient>(binary, dir_ + "/" + name, name, nats_port_, actors);
  auto reg = c->Run({"register"});
  EXPECT_EQ(reg.status, 0) << reg.err;
  if (reg.status != 0) return nullptr;
  EXPECT_EQ(Accept(name), 0) << ReadFile(dir_ + "/run.err");
  auto acc = storages_->accounts->GetByName(utils::Context::Background(), name);
  EXPECT_TRUE(acc.has_value());
  if (!acc) return nullptr;
  // Acceptance goes through the veskd command, while the actors are enabled directly in the
  // storage, which needs the account's ID looked up by name first.
  EnableActors(api::MustUUIDFromBytes(acc->id()).String());
  auto again = c->Run({"register"});
  EXPECT_EQ(again.status, 0) << again.err;
  if (again.status != 0) return nullptr;
  return c;
}

std::string ServeFixture::Connz() const { return server::testing::HTTPGet(monitor_port_, "/connz").body; }

long ServeFixture::DaemonKiB(const char* field) const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  // The colon makes the match cover the whole field name. For a line "VmRSS:    5120 kB", stol
  // skips the blanks, stops at " kB" and gives 5120.
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

bool ServeFixture::ResetDaemonPeak() const {
  if (pid_ <= 0) return false;
  std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
  out << "5";
  // The stream buffers the write; flushing makes a refusal by the kernel show in the stream's
  // state, which is the result.
  out.flush();
  return static_cast<bool>(out);
}

std::unique_ptr<TestAccount> ServeFixture::NewAccount(const std::string& name, vesk::Account_Type type,
                                                      const std::vector<ActorSpec>& actors) {
  auto a = TestAccount::Create(*storages_, Authorities{dir_ + "/certs"}, dir_, name, type, actors);
  EXPECT_TRUE(a.ok()) << a.error().message();
  if (!a.ok()) return nullptr;
  // Before the first serve there is nothing to connect to, and the caller connects later. A failed
  // connection marks the test as failed but still returns the account.
  if (nats_port_ != 0) {
    auto err = (*a)->Connect(At());
    EXPECT_FALSE(err) << err.message();
  }
  return std::move(a).value();
}

std::unique_ptr<TestAccount> ServeFixture::NewLineAccount() {
  auto acc = NewAccount("acc", vesk::Account::ACTOR,
                        {{"E", vesk::Actor::EMITTER}, {"W", vesk::Actor::WORKER}, {"C", vesk::Actor::CONSUMER}});
  if (!acc) return nullptr;
  // The graph refers to its actors by name, so E, W and C here must be the names given to
  // NewAccount above.
  auto p = ActivatePipeline(*storages_, "line", LinePipeline("E", "W", "C", "vesk.test"));
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return nullptr;
  return acc;
}

int ServeFixture::Accept(const std::string& name) { return Run({"account", "accept", name}); }

void ServeFixture::EnableActors(const std::string& account_id) {
  auto ctx = utils::Context::Background();
  for (auto a : storages_->actors->ListAccount(ctx, api::MustUUIDFromString(account_id))) {
    a.set_status(vesk::Actor::ENABLED);
    auto r = storages_->actors->Update(ctx, a);
    // ASSERT leaves the function at the first failed update, with the remaining actors as they
    // were.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

RegisteredAccount ServeFixture::RegisterPending(const std::string& name, const std::vector<ActorSpec>& actors) {
  RegisteredAccount acc;
  acc.name = name;
  acc.key_pem = testutils::MakeKey();
  acc.csr_pem = testutils::MakeCSR(acc.key_pem, name);
  auto anon = ConnectAnonymous(At(), "reg-" + name);
  EXPECT_TRUE(anon.ok()) << anon.error().message();
  if (!anon.ok()) return acc;
  auto first = anon->api->SvcRegistration->Register(RegistrationRequestOf(name, acc.csr_pem, actors));
  EXPECT_TRUE(first.ok()) << first.error().message();
  if (!first.ok()) return acc;
  EXPECT_EQ(first->registrationstatus(), vesk::Registration::PENDING);
  // The ID is set last, once the registration succeeded: an empty id tells the caller that an
  // earlier step failed.
  acc.id = api::MustUUIDFromBytes(first->id()).String();
  return acc;
}

RegisteredAccount ServeFixture::RegisterAccount(const std::string& name, const std::vector<ActorSpec>& actors) {
  RegisteredAccount acc = RegisterPending(name, actors);
  if (acc.id.empty()) return acc;
  // The connection of RegisterPending ended with that call, so a new anonymous one is opened under
  // the same name.
  auto anon = ConnectAnonymous(At(), "reg-" + name);
  EXPECT_TRUE(anon.ok()) << anon.error().message();
  if (!anon.ok()) return acc;
  // The request repeats the first signing request, so the certificate that comes back fits
  // acc.key_pem.
  auto req = RegistrationRequestOf(name, acc.csr_pem, actors);
  EXPECT_EQ(Accept(name), 0) << ReadFile(dir_ + "/run.err");
  EnableActors(acc.id);
  // This must follow the acceptance: the first call answered PENDING, and this one is expected to
  // answer ACCEPTED and carry the signed certificate.
  auto accepted = anon->api->SvcRegistration->Register(req);
  EXPECT_TRUE(accepted.ok()) << accepted.error().message();
  if (!accepted.ok()) return acc;
  EXPECT_EQ(accepted->registrationstatus(), vesk::Registration::ACCEPTED);
  acc.registration = *accepted;
  acc.cert_pem = accepted->signedcertificate();
  auto c = ConnectWithCertificate(At(), acc.id, acc.cert_pem, acc.key_pem, dir_);
  EXPECT_TRUE(c.ok()) << c.error().message();
  // When the connection fails, the account is returned with its certificate but without a
  // connected client.
  if (c.ok()) acc.client = std::move(*c);
  return acc;
}

std::shared_ptr<client::Client> ServeFixture::ConnectOperator(const std::string& name,
                                                              std::unique_ptr<TestAccount>& account) {
  // The account goes into the caller's pointer before the client connects, so the caller holds it
  // even when a later step returns null.
  account = NewAccount(name, vesk::Account::USER);
  EXPECT_TRUE(account) << "no account " << name;
  if (!account) return nullptr;
  const std::string dir = dir_ + "/" + name;
  // The directory must not exist yet: a second operator of the same name in one test fails here.
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  auto c = ConnectClient(At(), *account, dir);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

}  // namespace vesk::services::testing
