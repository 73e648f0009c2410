// The daemon in this process, asked over a connection without subject
// restriction (the rights its own answers go out with): a request whose
// reply subject is one the daemon serves is dropped before it runs, so no
// answer of it can reach the control or sentinel services as a request.
#include <gtest/gtest.h>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/uuid.h"
#include "services/testing/inprocess.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"

namespace vesk::control {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;

constexpr std::string_view kRefused = "request refused: its reply subject is served here";

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ReflectionTest : public services::testing::InProcessFixture {};

TEST_F(ReflectionTest, AnswersAimedAtServedSubjectsAreNeverSent) {
  services::testing::InProcessDaemon::Settings s;
  s.control = true;
  StartDaemon(s);
  if (HasFatalFailure()) return;
  auto victim = NewAccount("victim", vesk::Account::ACTOR, {{"W", vesk::Actor::WORKER}});
  ASSERT_TRUE(victim);
  const api::UUID worker = victim->ActorID("W");
  const utils::Context ctx = utils::Context::Background();
  ASSERT_FALSE(storages_->actors->SetOnline(ctx, worker, true));
  const auto before = storages_->accounts->Get(ctx, victim->ID());
  ASSERT_TRUE(before);

  auto conn = daemon_->Connect();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const std::string whoami = "vesk.default.client.whoami.victim";
  // Each answer, a record that begins with the account's ID, would read as
  // the request of its reply subject.
  const std::string replies[] = {
      "vesk.default.control.account.delete",
      "vesk.default.control.account.resetcert",
      "vesk.default.control.account.renewapikey",
      "vesk.default.sentinel.actorleaving." + worker.String(),
  };
  for (const auto& reply : replies) ASSERT_TRUE((*conn)->PublishRequest(whoami, reply, "").ok());
  ASSERT_TRUE((*conn)->Flush().ok());
  // Not fatal: what the requests did is checked below either way.
  EXPECT_TRUE(Eventually([&] { return Count(daemon_->Log(), kRefused) == std::size(replies); })) << daemon_->Log();
  for (const auto& reply : replies) EXPECT_NE(daemon_->Log().find(reply), std::string::npos) << reply;

  // The same request with an inbox is answered as ever; after it, the
  // account and its worker are as they were.
  auto answer = (*conn)->Request(whoami, "", 5s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  vesk::Account account;
  utils::Error err = busrpc::DecodeReply("protobuf", answer->data, &account);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(account.name(), "victim");
  const auto after = storages_->accounts->Get(ctx, victim->ID());
  ASSERT_TRUE(after) << "the account was deleted";
  EXPECT_EQ(after->status(), before->status());
  EXPECT_EQ(after->cert(), before->cert());
  EXPECT_EQ(after->apikey(), before->apikey());
  auto w = storages_->actors->Get(ctx, worker);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->online()) << "the worker was set offline";
}

}  // namespace
}  // namespace vesk::control
