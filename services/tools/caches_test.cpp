// The actor and pipeline caches against the daemon's control service: a
// miss lists everything once, a hit asks nothing, and a failed listing is
// returned and tried again by the next lookup.
#include "services/tools/caches.h"

#include <gtest/gtest.h>

#include "client/api/control/services/client.h"
#include "client/api/uuid.h"
#include "pipeline/manager.h"
#include "services/testing/daemon.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::services::tools {
namespace {

class CachesTest : public testutils::PgTest {
 public:
  void Start(bool control) {
    testing::InProcessDaemon::Settings s;
    s.sentinel = s.clientapi = s.registration = false;
    s.control = control;
    auto d = testing::InProcessDaemon::Start(Dsn(), s);
    ASSERT_TRUE(d.ok()) << d.error().message();
    daemon = std::move(*d);
    auto st = testing::Storages::Open(Dsn(), false);
    ASSERT_TRUE(st.ok()) << st.error().message();
    store = *st;
  }
  vesk::Actor NewActor(const std::string& name) {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(vesk::Actor::WORKER);
    auto made = store->actors->Create(ctx, a);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : vesk::Actor();
  }
  api::UUID NewPipeline(const std::string& name, const std::string& version) {
    auto id = testing::StorePipeline(*store, name, version, testing::LinePipeline("E", "W", "C", "vesk.test"),
                                     vesk::PipelineInfo::DRAFT);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : api::UUID();
  }
  control::Client Control() { return control::NewClient(daemon->Conn()); }

  const utils::Context ctx = utils::Context::Background();
  std::unique_ptr<testing::InProcessDaemon> daemon;
  std::shared_ptr<testing::Storages> store;
};

TEST_F(CachesTest, ActorsAreListedOnAMissAndKeptUntilTheNext) {
  Start(true);
  vesk::Actor a = NewActor("A");
  ActorCache cache(Control());
  auto got = cache.Get(api::MustUUIDFromBytes(a.id()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->name(), "A");
  EXPECT_EQ((*got)->kind(), vesk::Actor::WORKER);

  // A renamed actor keeps its cached name: a hit asks nothing.
  vesk::Actor renamed = a;
  renamed.set_name("A2");
  ASSERT_TRUE(store->actors->Update(ctx, renamed).ok());
  got = cache.Get(api::MustUUIDFromBytes(a.id()));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->name(), "A");

  // An unknown UUID lists again each time and stays unknown; the listing
  // brings the new name and an actor made meanwhile.
  const api::UUID nobody = *api::UUIDV4();
  for (int i = 0; i < 2; ++i) {
    auto miss = cache.Get(nobody);
    ASSERT_FALSE(miss.ok());
    EXPECT_TRUE(miss.error().Is(ErrNoSuchActor)) << miss.error().message();
    EXPECT_EQ(miss.error().message(), "no such actor");
  }
  got = cache.Get(api::MustUUIDFromBytes(a.id()));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->name(), "A2");
}

TEST_F(CachesTest, APipelineSavedAfterTheFillIsFoundOnItsFirstLookup) {
  Start(true);
  const api::UUID first = NewPipeline("p", "1");
  PipelineCache cache(Control());
  auto got = cache.Get(first);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->name(), "p");
  EXPECT_EQ((*got)->version(), "1");

  const api::UUID later = NewPipeline("p", "2");
  got = cache.Get(later);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->version(), "2");

  auto miss = cache.Get(*api::UUIDV4());
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().Is(ErrNoSuchPipeline)) << miss.error().message();
}

// Without the control service every lookup fails with the call's failure,
// and none is taken for an answer: each later lookup asks again.
TEST_F(CachesTest, AFailedListingIsReturnedAndTriedAgain) {
  Start(false);
  vesk::Actor a = NewActor("A");
  control::Client c = Control();
  c.SetTimeout(std::chrono::milliseconds(500));
  ActorCache actors(c);
  PipelineCache pipelines(c);
  for (int i = 0; i < 2; ++i) {
    auto got = actors.Get(api::MustUUIDFromBytes(a.id()));
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().Is(ErrNoSuchActor)) << got.error().message();
    auto p = pipelines.Get(*api::UUIDV4());
    ASSERT_FALSE(p.ok());
    EXPECT_FALSE(p.error().Is(ErrNoSuchPipeline)) << p.error().message();
  }
}

}  // namespace
}  // namespace vesk::services::tools
