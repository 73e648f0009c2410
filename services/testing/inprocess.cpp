/*
 * Sets up a scratch folder, then a daemon and separate storages on the same database, and releases
 * them in TearDown. StartDaemon must have succeeded before NewAccount, which dereferences both and
 * signs with the daemon's client CA.
 */
#include "services/testing/inprocess.h"

#include <stdlib.h>

#include <filesystem>

namespace vesk::services::testing {

void InProcessFixture::SetUp() {
  PgTest::SetUp();
  // The base SetUp can skip or fail the test without ending this method, hence the check.
  if (IsSkipped() || HasFatalFailure()) return;
  std::string tmpl = ::testing::TempDir() + "vesk-inprocess.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void InProcessFixture::TearDown() {
  daemon_.reset();
  storages_.reset();
  // Empty when SetUp stopped early, so there is no folder to remove.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PgTest::TearDown();
}

void InProcessFixture::StartDaemon(InProcessDaemon::Settings settings) {
  auto d = InProcessDaemon::Start(Dsn(), settings);
  // ASSERT leaves only this method; the calling test has to check for a fatal failure itself.
  ASSERT_TRUE(d.ok()) << d.error().message();
  daemon_ = std::move(d).value();
  auto s = Storages::Open(Dsn(), false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  storages_ = *s;
}

std::unique_ptr<TestAccount> InProcessFixture::NewAccount(const std::string& name, vesk::Account_Type type,
                                                          const std::vector<ActorSpec>& actors) {
  const Authorities auth{"", daemon_->ClientCA().cert_pem, daemon_->ClientCA().key_pem};
  auto a = TestAccount::Create(*storages_, auth, dir_, name, type, actors);
  EXPECT_TRUE(a.ok()) << a.error().message();
  if (!a.ok()) return nullptr;
  auto err = (*a)->Connect(daemon_->At());
  EXPECT_FALSE(err) << err.message();
  if (err) return nullptr;
  return std::move(a).value();
}

}  // namespace vesk::services::testing
