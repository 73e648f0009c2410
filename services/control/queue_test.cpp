// Two control services on one bus, each on its own connection: every
// request goes to exactly one of them. In this process, on the embedded
// NATS server, with in-memory storages.
#include <gtest/gtest.h>

#include <atomic>

#include "client/api/busrpc/test_nats_server.h"
#include "client/api/control/services/client.h"
#include "services/control/service.h"
#include "storage/memory/memory.h"

namespace vesk::control {
namespace {

// Counts the listings it serves.
class CountingAccounts : public storage::memory::AccountStorage {
 public:
  std::vector<vesk::Account> List(const utils::Context& ctx) override {
    ++lists;
    return storage::memory::AccountStorage::List(ctx);
  }
  std::atomic<int> lists{0};
};

utils::Result<std::shared_ptr<busrpc::NatsConn>> Connect(const std::string& name) {
  busrpc::ConnectOptions co;
  co.url = busrpc::testing::TestNatsServer::Shared().Url();
  co.name = name;
  co.allow_reconnect = false;
  return busrpc::NatsConn::Connect(co);
}

std::shared_ptr<Service> Make(std::shared_ptr<busrpc::NatsConn> nc, std::shared_ptr<storage::AccountStorage> accounts) {
  Options o;
  o.Conn = std::move(nc);
  o.AccountStorage = std::move(accounts);
  o.ActorStorage = std::make_shared<storage::memory::ActorStorage>();
  o.PasswordStorage = std::make_shared<storage::memory::PasswordStorage>();
  return NewService(utils::Context::Background(), std::move(o));
}

TEST(ControlQueueTest, EachRequestAnsweredOnce) {
  auto c1 = Connect("control-1");
  auto c2 = Connect("control-2");
  auto caller = Connect("caller");
  ASSERT_TRUE(c1.ok() && c2.ok() && caller.ok());
  auto a1 = std::make_shared<CountingAccounts>();
  auto a2 = std::make_shared<CountingAccounts>();
  auto s1 = Make(*c1, a1);
  auto s2 = Make(*c2, a2);
  ASSERT_FALSE(s1->Startup());
  ASSERT_FALSE(s2->Startup());
  EXPECT_EQ(s1->SubscriptionCount(), 8u);

  Client ctl(*caller);
  constexpr int kCalls = 64;
  for (int i = 0; i < kCalls; ++i) {
    auto r = ctl.Account->List(AccountListRequest());
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_FALSE(s1->Shutdown());
  EXPECT_FALSE(s2->Shutdown());
  // A second subscriber outside the group would have doubled the count.
  EXPECT_EQ(a1->lists + a2->lists, kCalls);
  EXPECT_GT(a1->lists, 0);
  EXPECT_GT(a2->lists, 0);
}

TEST(ControlQueueTest, DefaultsAndFailedStart) {
  auto nc = Connect("control-closed");
  ASSERT_TRUE(nc.ok());
  auto s = Make(*nc, std::make_shared<storage::memory::AccountStorage>());
  EXPECT_EQ(s->GetName(), "control");
  EXPECT_EQ(s->options().PoolSize, 5u);
  EXPECT_EQ(s->options().PoolMaxPending, 5u);
  EXPECT_EQ(s->options().PoolMaxPendingDuration, std::chrono::seconds(1));
  EXPECT_EQ(s->options().PurgeBatchSize, 200);
  EXPECT_EQ(s->options().MaxPurgeJobs, 1);
  // On a closed connection the first subscription fails; the service is
  // then shut down already, and a later Shutdown is harmless.
  (*nc)->Close();
  EXPECT_TRUE(s->Startup());
  EXPECT_EQ(s->SubscriptionCount(), 0u);
  EXPECT_FALSE(s->Shutdown());
}

}  // namespace
}  // namespace vesk::control
