// The sentinel: its survey, the online flags it sets from the actors'
// announcements and its batched list of actors, against the daemon.
#include "services/sentinel/sentinel.h"

#include <gtest/gtest.h>

#include <optional>

#include "client/api/busrpc/rpc.h"
#include "client/api/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "services/testing/daemon.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::sentinel {
namespace {

using namespace std::chrono_literals;
using services::testing::Eventually;

// StartDaemon comes first in each test: the other helpers use the daemon or the storages it opens.
class SentinelTest : public testutils::PgTest {
 protected:
  // The daemon without its own sentinel, so that this test's is the only one.
  void StartDaemon(bool with_sentinel) {
    services::testing::InProcessDaemon::Settings s;
    s.sentinel = with_sentinel;
    auto d = services::testing::InProcessDaemon::Start(Dsn(), s);
    ASSERT_TRUE(d.ok()) << d.error().message();
    daemon = std::move(*d);
    auto opened = services::testing::Storages::Open(Dsn(), false);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store = *opened;
  }
  std::shared_ptr<Service> MakeSentinel(std::chrono::nanoseconds delay) {
    Options o;
    o.Conn = daemon->Conn();
    // The log goes to a buffer that the test also holds, so it can look for the lines of the
    // survey loop.
    o.Logger = logger::BaseLogger(log);
    o.SurveyOnlineStatusDelay = delay;
    o.ActorStorage = store->actors;
    return NewService(utils::Context::Background(), o);
  }
  // The surveys as another client of the daemon sees them, subscribed
  // before the sentinel starts.
  void WatchSurveys() {
    auto c = daemon->Connect();
    ASSERT_TRUE(c.ok()) << c.error().message();
    watcher = *c;
    auto sub = api::Client(watcher).Sentinel->SurveySubscribeSync();
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    surveys.emplace(std::move(*sub));
    // The flush waits until the server has handled the subscription. The sentinel publishes on
    // another connection, so without it the first survey could be sent before the watcher is
    // subscribed.
    ASSERT_FALSE(watcher->Flush());
  }
  // Names are numbered from the second argument, so that successive calls do not collide: (100, 0)
  // makes actor-0 to actor-99, (150, 100) makes actor-100 to actor-249.
  void CreateActors(int n, int from) {
    for (int i = from; i < from + n; ++i) {
      vesk::Actor a;
      a.set_name("actor-" + std::to_string(i));
      a.set_kind(vesk::Actor::WORKER);
      ASSERT_TRUE(store->actors->Create(utils::Context::Background(), a).ok());
    }
  }

  std::shared_ptr<logger::BufferWriter> log = std::make_shared<logger::BufferWriter>();
  std::unique_ptr<services::testing::InProcessDaemon> daemon;
  std::shared_ptr<services::testing::Storages> store;
  std::shared_ptr<busrpc::NatsConn> watcher;
  std::optional<api::SentinelSurveySubscription> surveys;
};

TEST_F(SentinelTest, OneSurveyAtStartWithoutPeriod) {
  StartDaemon(false);
  ASSERT_NO_FATAL_FAILURE(WatchSurveys());

  // A zero delay starts no loop, which leaves only the survey that Startup publishes.
  auto s = MakeSentinel(0s);
  ASSERT_FALSE(s->Startup());
  auto first = surveys->Next(10s);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->onlinestatus());
  ASSERT_FALSE(s->Shutdown());
  // A marker from the same connection comes right after: no second survey
  // was published in between.
  vesk::SurveyRequest marker;
  // The sentinel's surveys carry true, so false tells the marker apart from a second survey.
  marker.set_onlinestatus(false);
  ASSERT_FALSE(daemon->Conn()->Publish("vesk.default.sentinel.survey", marker.SerializeAsString()));
  auto next = surveys->Next(10s);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_FALSE(next->onlinestatus());
}

TEST_F(SentinelTest, PeriodicSurveyStopsWithTheService) {
  StartDaemon(false);
  ASSERT_NO_FATAL_FAILURE(WatchSurveys());
  auto s = MakeSentinel(100ms);
  ASSERT_FALSE(s->Startup());
  // At most one of the four comes from Startup, so at least three are the loop's.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(surveys->Next(10s).ok()) << i;
  ASSERT_FALSE(s->Shutdown());
  // Only the loop writes this line: the survey at start logs nothing when it succeeds.
  EXPECT_TRUE(Eventually([&] {
    return log->Contents().find("running periodic onlinestatus survey") != std::string::npos;
  })) << log->Contents();
}

TEST_F(SentinelTest, ListActorsInBatchesOfAHundred) {
  StartDaemon(true);
  api::Client c(daemon->Conn());
  // Records the size of each reply, so the result shows how many replies came, in which order and
  // how full they were.
  auto sizes = [&] {
    std::vector<int> out;
    utils::Error err = c.Sentinel->ListActors(
        utils::Context::Background(),
        [&](const utils::Context&, const vesk::ClientGetActorsReply& r) { out.push_back(r.actors_size()); });
    EXPECT_FALSE(err) << err.message();
    return out;
  };
  // An empty storage still gives one reply, with no actors in it.
  EXPECT_EQ(sizes(), std::vector<int>{0});
  CreateActors(100, 0);
  EXPECT_EQ(sizes(), std::vector<int>{100});
  CreateActors(150, 100);
  // 250 actors now: two full batches and the remaining 50.
  EXPECT_EQ(sizes(), (std::vector<int>{100, 100, 50}));
  // Whole actors, each once.
  std::set<std::string> names;
  ASSERT_FALSE(c.Sentinel->ListActors(utils::Context::Background(),
                                      [&](const utils::Context&, const vesk::ClientGetActorsReply& r) {
                                        for (const auto& a : r.actors()) {
                                          EXPECT_EQ(a.id().size(), 16u);
                                          EXPECT_EQ(a.kind(), vesk::Actor::WORKER);
                                          names.insert(a.name());
                                        }
                                      }));
  // A set drops repeats, so 250 names mean that no actor was lost or sent twice in place of
  // another at a batch boundary.
  EXPECT_EQ(names.size(), 250u);
}

TEST_F(SentinelTest, InvalidActorIDOnlyLogged) {
  StartDaemon(true);
  CreateActors(1, 0);
  // The actor ID is the last token of the subject and the body is empty. Publishing gives no
  // reply, so the test waits for the log line before it looks at the flags.
  ASSERT_FALSE(daemon->Conn()->Publish("vesk.default.sentinel.actorready.not-a-uuid", ""));
  ASSERT_TRUE(daemon->WaitForLog("received invalid actorID")) << daemon->Log();
  EXPECT_TRUE(daemon->Log().find("\"actor-id\":\"not-a-uuid\"") != std::string::npos) << daemon->Log();
  for (const auto& a : store->actors->List(utils::Context::Background())) EXPECT_FALSE(a.online());
  // An ID that names no actor: the storage's refusal is logged.
  ASSERT_FALSE(daemon->Conn()->Publish("vesk.default.sentinel.actorready." + api::UUIDV4()->String(), ""));
  ASSERT_TRUE(daemon->WaitForLog("error calling SetOnline")) << daemon->Log();
}

// As the actors announce themselves: over TLS with their account's
// certificate, to veskd serve with a one-second survey.
class SentinelServeTest : public services::testing::ServeFixture {
 protected:
  SentinelServeTest() : ServeFixture("/tmp/vesk-sentinel.") {}
};

TEST_F(SentinelServeTest, ReadyLeavingAndPeriodicSurvey) {
  Serve({"--sentinel-survey-onlinestatus-delay", "1s"});
  auto acc = RegisterAccount("acc1", {{"E", vesk::Actor::EMITTER}, {"W", vesk::Actor::WORKER}});
  ASSERT_TRUE(acc.client.api);
  auto surveys = acc.client.api->Sentinel->SurveySubscribeSync();
  ASSERT_TRUE(surveys.ok()) << surveys.error().message();
  // At most one of the two can be the survey at start, so the second shows that the period given
  // on the command line is in use.
  for (int i = 0; i < 2; ++i) {
    auto s = surveys->Next(15s);
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().message();
    EXPECT_TRUE(s->onlinestatus());
  }

  auto ctx = utils::Context::Background();
  auto w = storages_->actors->GetByName(ctx, "W");
  ASSERT_TRUE(w);
  const api::UUID wid = api::MustUUIDFromBytes(w->id());
  // Reads the actor from the storage at each call, so that Eventually sees the flag change.
  auto online = [&] { return storages_->actors->Get(ctx, wid)->online(); };
  EXPECT_FALSE(online());
  ASSERT_FALSE(acc.client.api->Sentinel->ActorReady(wid.String()));
  // ActorReady returns once the announcement is sent, not once the flag is stored, hence the
  // polling. The same goes for ActorLeaving below.
  EXPECT_TRUE(Eventually(online));
  ASSERT_FALSE(acc.client.api->Sentinel->ActorLeaving(wid.String()));
  EXPECT_TRUE(Eventually([&] { return !online(); }));
  // E belongs to the same account but never announced itself: the flag is kept for each actor, not
  // for the account.
  EXPECT_FALSE(storages_->actors->GetByName(ctx, "E")->online());
}

}  // namespace
}  // namespace vesk::sentinel
