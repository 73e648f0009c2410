// The actor and pipeline caches on the daemon's control services.
#include "services/tools/caches.h"

#include <gtest/gtest.h>

#include "client/api/control/services/client.h"
#include "services/testing/daemon.h"
#include "services/testing/fragments.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::services::tools {
namespace {

// Tests write through store_, straight to the database, and read through caches built on control_.
// The caches therefore get no notice of a write and learn of it from a new listing alone.
class CachesTest : public testutils::PgTest {
 protected:
  // The ASSERT macros return from this function alone, so after a failure here the test body still
  // goes on. The daemon and the storages are opened on the same Dsn(), which is what lets the
  // daemon list the actors a test creates.
  void Start(bool control) {
    testing::InProcessDaemon::Settings s;
    s.control = control;
    s.clientapi = s.registration = false;
    auto d = testing::InProcessDaemon::Start(Dsn(), s);
    ASSERT_TRUE(d.ok()) << d.error().message();
    daemon_ = std::move(*d);
    auto st = testing::Storages::Open(Dsn(), false);
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = *st;
    auto conn = daemon_->Connect();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    control_ = std::make_shared<control::Client>(*conn);
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a failed creation the caller
  // gets an empty actor and the test is already marked as failed.
  vesk::Actor NewActor(const std::string& name, vesk::Actor_Kind kind = vesk::Actor::WORKER) {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(kind);
    auto made = store_->actors->Create(utils::Context::Background(), a);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : vesk::Actor();
  }

  // Members are destroyed in reverse order, so the references to the client and the storages are
  // released before the daemon goes.
  std::unique_ptr<testing::InProcessDaemon> daemon_;
  std::shared_ptr<testing::Storages> store_;
  std::shared_ptr<control::Client> control_;
};

TEST_F(CachesTest, ActorsAreListedOnAMissAndKeptAfterwards) {
  Start(true);
  const vesk::Actor a = NewActor("a1");
  ActorCache cache(control_);
  auto got = cache.Get(api::MustUUIDFromBytes(a.id()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->name(), "a1");

  // A rename after caching is not seen until a miss lists again.
  vesk::Actor renamed = a;
  renamed.set_name("a2");
  ASSERT_TRUE(store_->actors->Update(utils::Context::Background(), renamed).ok());
  EXPECT_EQ((*cache.Get(api::MustUUIDFromBytes(a.id())))->name(), "a1");
  // An actor made since then is a miss: the new listing brings the
  // rename too.
  const vesk::Actor b = NewActor("b1");
  ASSERT_TRUE(cache.Get(api::MustUUIDFromBytes(b.id())).ok());
  EXPECT_EQ((*cache.Get(api::MustUUIDFromBytes(a.id())))->name(), "a2");

  const api::UUID nobody = testing::NewID();
  // An unknown id is not remembered as missing. Both rounds list again and must end in the same
  // error.
  for (int i = 0; i < 2; ++i) {
    auto miss = cache.Get(nobody);
    ASSERT_FALSE(miss.ok());
    EXPECT_TRUE(miss.error().Is(ErrNoSuchActor)) << miss.error().message();
    EXPECT_EQ(miss.error().message(), "no such actor");
  }
}

TEST_F(CachesTest, PipelineSavedAfterTheFillIsFoundOnItsFirstLookup) {
  Start(true);
  NewActor("E", vesk::Actor::EMITTER);
  NewActor("W");
  NewActor("C", vesk::Actor::CONSUMER);
  auto first = testing::ActivatePipeline(*store_, "one", testing::LinePipeline("E", "W", "C", "vesk.one"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  PipelineCache cache(control_);
  // This first lookup fills the table while only "one" has been activated, so the lookup of "two"
  // further down has to miss and list again.
  auto got = cache.Get(*first);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->name(), "one");
  EXPECT_EQ((*got)->version(), "1");

  auto second = testing::ActivatePipeline(*store_, "two", testing::LinePipeline("E", "W", "C", "vesk.two"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  got = cache.Get(*second);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->name(), "two");

  auto miss = cache.Get(testing::NewID());
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().Is(ErrNoSuchPipeline)) << miss.error().message();
}

TEST_F(CachesTest, WithoutControlServiceTheCallFailureIsReturned) {
  Start(false);
  const vesk::Actor a = NewActor("a1");
  ActorCache actors(control_);
  PipelineCache pipelines(control_);
  // The actor does exist in the database, so ErrNoSuchActor would be a wrong answer here. The
  // second round shows that a failed call leaves nothing behind that turns the next one into a
  // not-found.
  for (int i = 0; i < 2; ++i) {
    auto got = actors.Get(api::MustUUIDFromBytes(a.id()));
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().Is(ErrNoSuchActor)) << got.error().message();
  }
  auto p = pipelines.Get(testing::NewID());
  ASSERT_FALSE(p.ok());
  EXPECT_FALSE(p.error().Is(ErrNoSuchPipeline)) << p.error().message();
}

}  // namespace
}  // namespace vesk::services::tools
