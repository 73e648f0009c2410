// veskd serve and veskd account as a user runs them: the built binary, a
// migrated database of the private PostgreSQL server, fresh authorities.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/tools/keys.h"
#include "migration/migration.h"
#include "storage/sql/account.h"
#include "storage/sql/db/db.h"
#include "storage/sql/model/dbmap.h"
#include "storage/sql/model/model.h"
#include "server/testing/daemon.h"
#include "testutils/pki/pki.h"

namespace vesk::server::cli {
namespace {

using testing::Has;
using testing::ReadFile;

class ServeCommandTest : public testing::DaemonFixture {
 protected:
  ServeCommandTest() : DaemonFixture("/tmp/veskd-serve.") {}

  struct Outcome {
    int status = -1;
    std::string out, err;
  };

  Outcome Wait(pid_t pid, const std::string& tag) {
    Outcome r;
    int st = DaemonFixture::Wait(pid);
    if (st >= 0 && st < 1000) r.status = st;  // not ended by a signal
    r.out = ReadFile(dir_ + "/" + tag + ".out");
    r.err = ReadFile(dir_ + "/" + tag + ".err");
    return r;
  }
  Outcome Run(std::vector<std::string> args) { return Wait(Spawn(std::move(args), "run"), "run"); }

  std::shared_ptr<storage::AccountStorage> Accounts() {
    auto db = sqldb::NewDB("postgres", db_->dsn(), 2, 0, nullptr);
    return std::make_shared<sqlstorage::AccountStorage>(std::make_shared<sqlmodel::DbMap>(*db, sqlmodel::NewModel()),
                                                        logger::BaseLogger());
  }
  vesk::Account Create(const std::string& name, vesk::Account::Status status, const std::string& csr,
                       const std::string& cert = "") {
    vesk::Account a;
    a.set_name(name);
    a.set_type(vesk::Account::ACTOR);
    a.set_status(status);
    a.set_csr(csr);
    a.set_cert(cert);
    auto r = Accounts()->Create(utils::Context::Background(), a);
    EXPECT_TRUE(r.ok());
    return *r;
  }
  vesk::Account Get(const vesk::Account& a) {
    return *Accounts()->Get(utils::Context::Background(), api::MustUUIDFromBytes(a.id()));
  }
};

TEST_F(ServeCommandTest, RunsUntilTerminated) {
  pid_t pid = Spawn({"serve"}, "serve");
  ASSERT_GT(pid, 0);
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = Has(ReadFile(dir_ + "/serve.err"), "Server started, now waiting for a signal");
  }
  ::kill(pid, SIGTERM);
  Outcome r = Wait(pid, "serve");
  EXPECT_TRUE(started) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Signal 'terminated' caught, shutting down")) << r.err;
}

TEST_F(ServeCommandTest, StartFailures) {
  Outcome r = Run({"serve", "--storage.envelope.impl", "foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Could not start the server: invalid envelope-storage type: foo")) << r.err;

  auto db = sqldb::NewDB("postgres", db_->dsn(), 1, 0, nullptr);
  auto m = migration::New(*db);
  ASSERT_TRUE(m.ok());
  uint64_t newest = (*m)->source().Newest();
  EXPECT_EQ(newest, 25u);
  ASSERT_FALSE((*m)->Force(utils::Context::Background(), static_cast<int64_t>(newest) - 1));
  r = Run({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "Could not start the server: could not check db version: Database version is too old. Please "
                         "run 'veskd migrate' Required version: " +
                             std::to_string(newest) + ", current version: " + std::to_string(newest - 1)))
      << r.err;
  EXPECT_TRUE(Has(r.err, "Required version: 25, current version: 24")) << r.err;
}

TEST_F(ServeCommandTest, SentryRebuildsTheLogger) {
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("Logger ready"); p != std::string::npos; p = s.find("Logger ready", p + 1)) ++n;
    return n;
  };
  Outcome r = Run({"serve", "--debug", "--storage.envelope.impl", "foo"});
  EXPECT_EQ(count(r.err), 1u) << r.err;
  // Nothing listens on the discard port: the events are simply lost.
  r = Run({"serve", "--debug", "--storage.envelope.impl", "foo", "--sentry.dsn", "http://key@127.0.0.1:9/1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r.err), 2u) << r.err;
  EXPECT_TRUE(Has(r.err, "Could not start the server: invalid envelope-storage type: foo")) << r.err;
}

TEST_F(ServeCommandTest, AccountCommands) {
  Outcome r = Run({"account", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No account found.\n");

  for (const char* cmd : {"accept", "reject", "reset-cert"}) {
    r = Run({"account", cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_TRUE(Has(r.err, "Not enough arguments; 1 arguments are required.")) << r.err;
    EXPECT_TRUE(Has(r.err, "Usage:")) << r.err;
  }

  std::string csr_a = testutils::MakeCSR(testutils::MakeKey(), "a");
  std::string csr_b = testutils::MakeCSR(testutils::MakeKey(), "b");
  auto a = Create("alpha", vesk::Account::PENDING, csr_a);
  auto b = Create("beta", vesk::Account::PENDING, csr_b);

  r = Run({"account", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("2 accounts found:\n\nID: ", 0), 0u) << r.out;
  EXPECT_TRUE(Has(r.out, "\nName: alpha\nType: ACTOR\nStatus: PENDING\nCSR fingerprint: " +
                             tools::GetCSRHash(csr_a, true) + "\n"))
      << r.out;
  r = Run({"account", "list", "--csr-hash=false", "--cert-details"});
  EXPECT_FALSE(Has(r.out, "CSR fingerprint")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nCSR: " + csr_a + "\nCert: \n")) << r.out;

  r = Run({"account", "accept", "alpha", "--cert-expire", "6m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Successfully accepted the account \\\"alpha\\\".")) << r.err;
  auto got = Get(a);
  EXPECT_EQ(got.status(), vesk::Account::ENABLED);
  EXPECT_EQ(got.csr(), "");
  auto cert = tools::ParsePEMCertificate(got.cert());
  ASSERT_TRUE(cert.ok());
  auto ca = tools::ReadPEMCertificate(dir_ + "/certs/ClientCA.crt");
  EXPECT_EQ(X509_verify(cert->get(), X509_get0_pubkey(ca->get())), 1);

  r = Run({"account", "accept", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "The specified account (alpha) is not pending a validation.")) << r.err;
  r = Run({"account", "accept", "alpha", "--cert-expire", "soon"});
  EXPECT_EQ(r.status, 1);

  // By fingerprint; a 59-character text that is none is never a name.
  r = Run({"account", "reject", tools::GetCSRHash(csr_b, true)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Get(b).status(), vesk::Account::DISABLED);
  r = Run({"account", "reject", std::string(59, 'Z')});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "No account by this fingerprint: ")) << r.err;
  r = Run({"account", "reject", "nobody"});
  EXPECT_TRUE(Has(r.err, "No account by this name: nobody")) << r.err;

  // reset-cert by ID keeps the certificate.
  r = Run({"account", "reset-cert", api::MustUUIDFromBytes(a.id()).String()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Get(a).status(), vesk::Account::PENDING);
  EXPECT_EQ(Get(a).cert(), got.cert());
  r = Run({"account", "reset-cert", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "The account is already in pending state. It must be accepted or rejected first")) << r.err;
  api::UUID missing = *api::UUIDV4();
  r = Run({"account", "reset-cert", missing.String()});
  EXPECT_TRUE(Has(r.err, "No account by this ID: " + missing.String())) << r.err;
}

}  // namespace
}  // namespace vesk::server::cli
