// The record caches in front of the SQL storages, with two daemons' storages
// on one database: what one caches is answered without the database, a
// change through the cache is seen at once, and a change through the other
// daemon is seen once the record's age passes the bound.
#include "services/tools/record_caches.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client/api/records.h"
#include "client/api/vesk.pb.h"
#include "services/testing/fragments.h"
#include "services/testing/jobs.h"
#include "services/testing/pipeline.h"
#include "services/testing/storages.h"
#include "services/testing/wait.h"
#include "testutils/pg/pg.h"

namespace vesk::services::tools {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

class RecordCachesTest : public testutils::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto a = testing::Storages::Open(Dsn(), true);
    ASSERT_TRUE(a.ok()) << a.error().message();
    here = *a;
    auto b = testing::Storages::Open(Dsn(), false);
    ASSERT_TRUE(b.ok()) << b.error().message();
    other = *b;
  }

  // Renames the actor through `actors`.
  void Rename(storage::ActorStorage& actors, const api::UUID& id, const std::string& name) {
    auto a = actors.Get(ctx, id);
    ASSERT_TRUE(a);
    a->set_name(name);
    auto r = actors.Update(ctx, *a);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::string NameOf(storage::ActorStorage& actors, const api::UUID& id) {
    auto a = actors.Get(ctx, id);
    return a ? a->name() : "none";
  }

  // A process of `em` bound to the pipeline "line".
  api::UUID BoundProcess(const vesk::Actor& em) {
    auto p = testing::RoutedProcess(*here, em, testing::Fragments(testing::NewID(), "vesk.test", 1, 10), "vesk.test");
    if (!p.ok()) throw utils::Exception(p.error());
    return p->ID;
  }

  const utils::Context ctx = utils::Context::Background();
  std::shared_ptr<testing::Storages> here, other;
};

TEST_F(RecordCachesTest, ActorRecordsAreSeenAtOnceHereAndWithinTheBoundFromAnotherDaemon) {
  auto w = testing::StoreActor(*here, "w", vesk::Actor::WORKER);
  ASSERT_TRUE(w.ok()) << w.error().message();
  const api::UUID id = api::GetIDAsUUID(*w);

  // Kept: a change made behind the cache's back is not read while the
  // record is young.
  ActorRecordCache kept(here->actors, 1h);
  EXPECT_EQ(NameOf(kept, id), "w");
  ASSERT_TRUE(kept.GetByName(ctx, "w"));
  Rename(*other->actors, id, "w2");
  EXPECT_EQ(NameOf(kept, id), "w");
  EXPECT_TRUE(kept.GetByName(ctx, "w"));

  // A change through the cache is seen at once, by ID and by name.
  Rename(kept, id, "w3");
  EXPECT_EQ(NameOf(kept, id), "w3");
  EXPECT_FALSE(kept.GetByName(ctx, "w"));
  ASSERT_TRUE(kept.GetByName(ctx, "w3"));
  ASSERT_FALSE(kept.SetOnline(ctx, id, true));
  EXPECT_TRUE(kept.Get(ctx, id)->online());

  // The other face reads what is stored, and its changes reach the cache.
  auto faces = NewActorRecordCaches(here->actors);
  EXPECT_EQ(NameOf(*faces.cached, id), "w3");
  Rename(*other->actors, id, "w5");
  EXPECT_EQ(NameOf(*faces.uncached, id), "w5");
  EXPECT_EQ(NameOf(*faces.cached, id), "w3");
  Rename(*faces.uncached, id, "w6");
  EXPECT_EQ(NameOf(*faces.cached, id), "w6");
  Rename(*faces.uncached, id, "w3");

  // Another daemon's change, with the daemon's bound.
  ActorRecordCache daemon(here->actors);
  EXPECT_EQ(NameOf(daemon, id), "w3");
  Rename(*other->actors, id, "w4");
  EXPECT_TRUE(Eventually([&] { return NameOf(daemon, id) == "w4"; }, 10s));
  other->actors->Delete(ctx, id);
  EXPECT_TRUE(Eventually([&] { return !daemon.Get(ctx, id) && !daemon.GetByName(ctx, "w4"); }, 10s));
}

TEST_F(RecordCachesTest, ProcessRecordsAreKeptOnceBoundToTheirPipeline) {
  auto em = testing::StoreActor(*here, "em", vesk::Actor::EMITTER);
  ASSERT_TRUE(em.ok()) << em.error().message();
  ASSERT_TRUE(testing::StoreActor(*here, "w", vesk::Actor::WORKER).ok());
  ASSERT_TRUE(testing::StoreActor(*here, "c", vesk::Actor::CONSUMER).ok());
  auto line = testing::ActivatePipeline(*here, "line", testing::LinePipeline("em", "w", "c", "vesk.test"));
  ASSERT_TRUE(line.ok()) << line.error().message();

  // Not bound yet: not kept, so the binding made elsewhere is read.
  ProcessRecordCache kept(here->processes, 1h);
  storage::Process unbound;
  unbound.TriggerEmitterID = api::GetIDAsUUID(*em);
  unbound.TriggerEnvelopeID = testing::NewID();
  unbound.SourceOutput.Output = "default";
  auto made = kept.CreateProcess(ctx, unbound);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(kept.GetProcess(ctx, *made));
  EXPECT_TRUE(kept.GetProcess(ctx, *made)->PipelineID.IsZero());
  other->processes->SetPipeline(ctx, *made, *line, storage::NodeOutputRef{"em", "default"});
  EXPECT_EQ(kept.GetProcess(ctx, *made)->PipelineID, *line);

  // Bound: kept, so another daemon's purge is not read while young ...
  const api::UUID p = BoundProcess(*em);
  ASSERT_TRUE(kept.GetProcess(ctx, p));
  ASSERT_FALSE(other->processes->SetStatus(ctx, p, vesk::Process::ERROR, "ended"));
  auto purged = other->processes->PurgeProcess(ctx, {p});
  ASSERT_TRUE(purged.ok()) << purged.error().message();
  ASSERT_EQ(purged->size(), 1u);
  EXPECT_TRUE(kept.GetProcess(ctx, p));
  // ... and is within the daemon's bound.
  ProcessRecordCache daemon(here->processes);
  const api::UUID q = BoundProcess(*em);
  ASSERT_TRUE(daemon.GetProcess(ctx, q));
  ASSERT_FALSE(other->processes->SetStatus(ctx, q, vesk::Process::ERROR, "ended"));
  ASSERT_TRUE(other->processes->PurgeProcess(ctx, {q}).ok());
  EXPECT_TRUE(Eventually([&] { return !daemon.GetProcess(ctx, q); }, 10s));

  // A purge through the cache is seen at once.
  const api::UUID r = BoundProcess(*em);
  ASSERT_TRUE(kept.GetProcess(ctx, r));
  ASSERT_FALSE(kept.SetStatus(ctx, r, vesk::Process::ERROR, "ended"));
  ASSERT_TRUE(kept.PurgeProcess(ctx, {r}).ok());
  EXPECT_FALSE(kept.GetProcess(ctx, r));
}

// Every envelope makes a process that is read for a few seconds only: the
// expired records go within about two ages, not once 20000 pile up.
TEST_F(RecordCachesTest, ExpiredProcessRecordsAreDropped) {
  auto em = testing::StoreActor(*here, "em", vesk::Actor::EMITTER);
  ASSERT_TRUE(em.ok()) << em.error().message();
  ASSERT_TRUE(testing::StoreActor(*here, "w", vesk::Actor::WORKER).ok());
  ASSERT_TRUE(testing::StoreActor(*here, "c", vesk::Actor::CONSUMER).ok());
  ASSERT_TRUE(testing::ActivatePipeline(*here, "line", testing::LinePipeline("em", "w", "c", "vesk.test")).ok());
  std::vector<api::UUID> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(BoundProcess(*em));
  constexpr auto kAge = 500ms;
  ProcessRecordCache cache(here->processes, kAge);
  for (const auto& id : ids) ASSERT_TRUE(cache.GetProcess(ctx, id));
  EXPECT_EQ(cache.Size(), 20u);
  // The age passing is the event waited for.
  std::this_thread::sleep_for(2 * kAge);
  const api::UUID fresh = BoundProcess(*em);
  ASSERT_TRUE(cache.GetProcess(ctx, fresh));
  EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
}  // namespace vesk::services::tools
