// The actor map on the running daemon: filled by the sentinel's list, then
// following actor events (mostly published here as the core service
// publishes them, once by the core service itself) and its owner's
// corrections.
#include "services/tools/actor_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "client/api/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "services/testing/daemon.h"
#include "services/testing/storages.h"
#include "storage/actor_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::services::tools {
namespace {

using namespace std::chrono_literals;

class ActorMapTest : public testutils::PgTest {
 public:
  void Start(bool with_sentinel = true) {
    testing::InProcessDaemon::Settings s;
    s.sentinel = with_sentinel;
    s.clientapi = s.registration = false;
    auto d = testing::InProcessDaemon::Start(Dsn(), s);
    ASSERT_TRUE(d.ok()) << d.error().message();
    daemon = std::move(*d);
    auto st = testing::Storages::Open(Dsn(), false);
    ASSERT_TRUE(st.ok()) << st.error().message();
    store = *st;
    auto conn = daemon->Connect();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    map_conn = *conn;
    publisher = std::make_shared<api::CoreEventsHandler>(utils::Context::Background(), daemon->Conn(), nullptr);
  }
  // A stored actor, online or not.
  ActorState Actor(const std::string& name, vesk::Actor_Kind kind, bool online) {
    auto ctx = utils::Context::Background();
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(kind);
    auto made = store->actors->Create(ctx, a);
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (!made.ok()) return {};
    auto id = api::MustUUIDFromBytes(made->id());
    if (online) {
      EXPECT_FALSE(store->actors->SetOnline(ctx, id, true));
    }
    return ActorState{id, name, kind, online};
  }
  void Publish(const std::string& name, const api::UUID& id, const std::string& actor_name = "",
               vesk::Actor_Kind kind = vesk::Actor::CONSUMER) {
    vesk::CoreEvent ev;
    ev.set_name(name);
    ev.mutable_actor()->set_id(id.ToBytes());
    ev.mutable_actor()->set_name(actor_name);
    ev.mutable_actor()->set_kind(kind);
    ASSERT_FALSE(publisher->ActorPublish(ev));
  }
  std::unique_ptr<ActorMap> NewMap(CollectedHook hook = nullptr) {
    auto m = NewActorMap(utils::Context::Background(), api::Client(map_conn), logger::BaseLogger(log), hook);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(*m) : nullptr;
  }
  static std::optional<ActorState> Next(ActorMap& m) { return m.Events->TakeFor(10s); }

  std::shared_ptr<logger::BufferWriter> log = std::make_shared<logger::BufferWriter>();
  std::unique_ptr<testing::InProcessDaemon> daemon;
  std::shared_ptr<testing::Storages> store;
  std::shared_ptr<busrpc::NatsConn> map_conn;
  std::shared_ptr<api::CoreEventsHandler> publisher;
};

TEST_F(ActorMapTest, ListedStateThenEvents) {
  Start();
  ActorState w = Actor("W", vesk::Actor::WORKER, true);
  ActorState e = Actor("E", vesk::Actor::EMITTER, false);
  auto m = NewMap();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->IsOnline(w.ID), std::make_pair(true, true));
  EXPECT_EQ(m->IsOnline(e.ID), std::make_pair(false, true));
  EXPECT_EQ(m->IsOnline(*api::UUIDV4()), std::make_pair(false, false));
  EXPECT_EQ(m->ListOnline(), std::vector<api::UUID>{w.ID});
  EXPECT_EQ(m->List().size(), 2u);

  // "up" for an actor listed online changes nothing; "down" reports the
  // listed name and kind, whatever the event carries; other names count
  // for nothing.
  Publish("up", w.ID, "other", vesk::Actor::EMITTER);
  Publish("sideways", e.ID);
  Publish("down", w.ID, "other", vesk::Actor::EMITTER);
  auto change = Next(*m);
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (ActorState{w.ID, "W", vesk::Actor::WORKER, false}));
  EXPECT_TRUE(m->ListOnline().empty());

  // An actor first named by an event takes the event's name and kind.
  const api::UUID n = *api::UUIDV4();
  Publish("up", n, "N", vesk::Actor::EMITTER);
  change = Next(*m);
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (ActorState{n, "N", vesk::Actor::EMITTER, true}));
  m->Close();
  EXPECT_FALSE(m->Events->TakeFor(1ms));
}

// Nothing published by hand: the sentinel marks the announced actor
// online, and the core service's event reaches the map, with the actor's
// name and kind for one the listing did not know.
TEST_F(ActorMapTest, SentinelAnnouncementsReachTheMapThroughCore) {
  Start();
  ActorState w = Actor("W", vesk::Actor::WORKER, false);
  auto m = NewMap();
  ASSERT_TRUE(m);
  ActorState n = Actor("N", vesk::Actor::EMITTER, false);
  EXPECT_EQ(m->IsOnline(n.ID), std::make_pair(false, false));
  api::Client c(daemon->Conn());

  ASSERT_FALSE(c.Sentinel->ActorReady(w.ID.String()));
  auto change = Next(*m);
  ASSERT_TRUE(change) << daemon->Log();
  EXPECT_EQ(*change, (ActorState{w.ID, "W", vesk::Actor::WORKER, true}));
  ASSERT_FALSE(c.Sentinel->ActorReady(n.ID.String()));
  change = Next(*m);
  ASSERT_TRUE(change) << daemon->Log();
  EXPECT_EQ(*change, (ActorState{n.ID, "N", vesk::Actor::EMITTER, true}));
  EXPECT_EQ(m->IsOnline(n.ID), std::make_pair(true, true));

  ASSERT_FALSE(c.Sentinel->ActorLeaving(w.ID.String()));
  change = Next(*m);
  ASSERT_TRUE(change) << daemon->Log();
  EXPECT_EQ(*change, (ActorState{w.ID, "W", vesk::Actor::WORKER, false}));
  EXPECT_EQ(m->ListOnline(), std::vector<api::UUID>{n.ID});
  m->Close();
}

TEST_F(ActorMapTest, EventDuringTheListingWinsUnreported) {
  // The sentinel's list is served here, so that an event can be made to
  // arrive while it is read.
  Start(false);
  ActorState w = Actor("W", vesk::Actor::WORKER, true);
  std::promise<void> collected;
  auto collected_f = collected.get_future();
  class ListingSentinel final : public api::UnimplementedSentinelServer {
   public:
    ListingSentinel(ActorMapTest* t, ActorState w, std::shared_future<void> collected)
        : t_(t), w_(std::move(w)), collected_(std::move(collected)) {}
    utils::Error ListActors(const utils::Context&,
                            const std::function<void(const vesk::ClientGetActorsReply&)>& send) override {
      vesk::ClientGetActorsReply r;
      auto* a = r.add_actors();
      a->set_id(w_.ID.ToBytes());
      a->set_name(w_.Name);
      a->set_kind(w_.Kind);
      a->set_online(true);
      send(r);
      t_->Publish("down", w_.ID);
      if (collected_.wait_for(10s) != std::future_status::ready) return utils::Error::New("event not collected");
      return {};
    }

   private:
    ActorMapTest* t_;
    ActorState w_;
    std::shared_future<void> collected_;
  };
  auto handler = std::make_shared<api::SentinelHandler>(
      utils::Context::Background(), daemon->Conn(), std::make_shared<ListingSentinel>(this, w, collected_f.share()));
  auto sub = daemon->Conn()->Subscribe(handler->Subject(), [handler](busrpc::Msg msg) { handler->Handler(msg); });
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_FALSE(daemon->Conn()->Flush());

  std::once_flag once;
  auto m = NewMap([&](const vesk::CoreEvent&) { std::call_once(once, [&] { collected.set_value(); }); });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->IsOnline(w.ID), std::make_pair(false, true));
  // The next change reported is a later one: the "down" was not.
  const api::UUID later = *api::UUIDV4();
  m->SetOnline(later, true);
  auto change = Next(*m);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->ID, later);
  m->Close();
}

TEST_F(ActorMapTest, CorrectionsNeverWait) {
  Start();
  ActorState w = Actor("W", vesk::Actor::WORKER, false);
  auto m = NewMap();
  ASSERT_TRUE(m);
  // Nobody reads Events: the first change waits there, the others queue,
  // and SetOnline returns every time.
  const api::UUID u1 = *api::UUIDV4(), u2 = *api::UUIDV4();
  m->SetOnline(u1, true);
  m->SetOnline(w.ID, true);
  m->SetOnline(u2, false);
  m->SetOnline(w.ID, true);  // no change
  m->SetOnline(w.ID, false);
  std::vector<ActorState> got;
  for (int i = 0; i < 4; ++i) {
    auto c = Next(*m);
    ASSERT_TRUE(c) << i;
    got.push_back(*c);
  }
  // A correction for an unknown actor: empty name, kind CONSUMER.
  EXPECT_EQ(got[0], (ActorState{u1, "", vesk::Actor::CONSUMER, true}));
  EXPECT_EQ(got[1], (ActorState{w.ID, "W", vesk::Actor::WORKER, true}));
  EXPECT_EQ(got[2], (ActorState{u2, "", vesk::Actor::CONSUMER, false}));
  EXPECT_EQ(got[3], (ActorState{w.ID, "W", vesk::Actor::WORKER, false}));
  EXPECT_EQ(m->IsOnline(u1), std::make_pair(true, true));
  m->Close();
}

// A runner that marks its actor down must not find it online the moment
// after, while the loop is still busy with what came before.
TEST_F(ActorMapTest, ADownReadsOfflineBeforeTheLoopAppliesIt) {
  Start();
  ActorState w = Actor("W", vesk::Actor::WORKER, true);
  auto m = NewMap();
  ASSERT_TRUE(m);
  // Nobody reads Events yet: the loop waits there with this change.
  const api::UUID u = *api::UUIDV4();
  m->SetOnline(u, true);
  m->SetOnline(w.ID, false);
  EXPECT_EQ(m->IsOnline(w.ID), std::make_pair(false, true));
  const auto online = m->ListOnline();
  EXPECT_EQ(std::count(online.begin(), online.end(), w.ID), 0);
  // The down is still a change for the owner, in its place.
  auto first = Next(*m);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, u);
  auto down = Next(*m);
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, (ActorState{w.ID, "W", vesk::Actor::WORKER, false}));
  // Once applied, an up brings the actor back.
  m->SetOnline(w.ID, true);
  auto up = Next(*m);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->Online);
  EXPECT_EQ(m->IsOnline(w.ID), std::make_pair(true, true));
  m->Close();
}

TEST_F(ActorMapTest, CloseWithAChangePending) {
  Start();
  auto m = NewMap();
  ASSERT_TRUE(m);
  m->SetOnline(*api::UUIDV4(), true);
  m->SetOnline(*api::UUIDV4(), true);
  // Publishers of actor events may be waiting in the subscription too.
  for (int i = 0; i < 5; ++i) Publish("up", *api::UUIDV4());
  ASSERT_FALSE(daemon->Conn()->Flush());
  m->Close();
  EXPECT_FALSE(m->Events->TakeFor(1ms));
  m->Close();
}

TEST_F(ActorMapTest, FailedListingReleasesTheSubscription) {
  // No sentinel: the listing fails, and no subscription stays behind.
  Start(false);
  auto m = NewActorMap(utils::Context::Background(), api::Client(map_conn), logger::BaseLogger(log));
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error()) << "expected the listing's failure";
  // The map's connection holds no subscription on the actor events: a
  // request there finds nobody.
  auto r = map_conn->Request("vesk.default.core.events.actor", "", 2s);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(busrpc::ErrNoResponders)) << r.error().message();
}

}  // namespace
}  // namespace vesk::services::tools
