#include "services/testing/serve.h"

#include <regex>
#include <thread>

namespace vesk::services::testing {

using server::testing::Has;
using server::testing::ReadFile;

void ServeFixture::SetUp() {
  DaemonFixture::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  auto s = Storages::Open(db_->dsn(), false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  storages_ = *s;
}

std::string ServeFixture::Log() const { return ReadFile(dir_ + "/serve.err"); }

void ServeFixture::Serve(std::vector<std::string> flags) {
  flags.insert(flags.begin(), "serve");
  pid_ = Spawn(std::move(flags), "serve");
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(Eventually([&] { return Has(Log(), "Server started, now waiting for a signal"); }, std::chrono::seconds(60)))
      << Log();
  std::smatch m;
  std::string log = Log();
  static const std::regex kListening("Listening for client connections on localhost:([0-9]+)");
  ASSERT_TRUE(std::regex_search(log, m, kListening)) << log;
  nats_port_ = std::stoi(m[1]);
}

std::unique_ptr<TestAccount> ServeFixture::NewAccount(const std::string& name, vesk::Account_Type type,
                                                      const std::vector<ActorSpec>& actors) {
  auto a = TestAccount::Create(*storages_, Authorities{dir_ + "/certs"}, dir_, name, type, actors);
  EXPECT_TRUE(a.ok()) << a.error().message();
  if (!a.ok()) return nullptr;
  if (nats_port_ != 0) {
    auto err = (*a)->Connect(nats_port_);
    EXPECT_FALSE(err) << err.message();
  }
  return std::move(a).value();
}

}  // namespace vesk::services::testing
