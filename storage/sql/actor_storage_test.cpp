#include "storage/sql/actor_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/api/vesk.pb.h"
#include "storage/errors.h"
#include "storage/sql/fixture_test.h"
#include "storage/sql/model/records.h"

namespace vesk::sqlstorage {
namespace {

using utils::Context;

class ActorStorageTest : public testing::SQLStorageTest {
 protected:
  void SetUp() override {
    SQLStorageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    st_ = std::make_unique<ActorStorage>(dbm_, log_);
    st_->SetEventHandlers([this](const vesk::Actor& a) { ups_.push_back(a); },
                          [this](const vesk::Actor& a) { downs_.push_back(a); });
  }

  vesk::Actor MustCreate(const std::string& name, vesk::Actor_Kind kind = vesk::Actor_Kind_WORKER,
                         const std::string& role = "r") {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(kind);
    a.add_roles(role);
    auto r = st_->Create(Context::Background(), a);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.value();
  }
  api::UUID ID(const vesk::Actor& a) { return api::MustUUIDFromBytes(a.id()); }

  api::UUID MakeAccount(const std::string& name) {
    sqlmodel::Account acc;
    acc.Name = name;
    acc.Type = vesk::Account_Type_ACTOR;
    acc.Status = vesk::Account_Status_ENABLED;
    auto tx = dbm_->db().Begin(Context::Background());
    EXPECT_TRUE(tx.ok());
    EXPECT_FALSE(dbm_->Insert(tx.value(), acc));
    tx.value().Commit();
    return acc.ID;
  }

  std::unique_ptr<ActorStorage> st_;
  std::vector<vesk::Actor> ups_, downs_;
};

TEST_F(ActorStorageTest, CreateStoresAFreshOfflineActor) {
  vesk::Actor a;
  a.set_name("w1");
  a.set_description("it's \"quoted\"");
  a.set_kind(vesk::Actor_Kind_EMITTER);
  a.set_status(vesk::Actor_Status_ENABLED);
  a.add_roles("a");
  a.add_roles("b");
  a.set_online(true);
  a.set_unresponsive(true);
  a.mutable_lastseen()->set_seconds(1700000000);
  auto* c = a.add_config();
  c->set_key("k");
  c->set_value("v");
  a.add_config()->set_key("only");
  auto r = st_->Create(Context::Background(), a);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const vesk::Actor& got = r.value();
  EXPECT_EQ(got.id().size(), 16u);
  EXPECT_FALSE(got.online());
  EXPECT_FALSE(got.unresponsive());
  EXPECT_EQ(utils::Time::FromUnix(got.lastseen().seconds(), got.lastseen().nanos()).FormatRFC3339(),
            "0001-01-01T00:00:00Z");
  EXPECT_EQ(Raw("SELECT config FROM actor WHERE id = $1", {ID(got)}), R"([{"key":"k","value":"v"},{"key":"only"}])");

  auto back = st_->Get(Context::Background(), ID(got));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->roles_size(), 1);
  EXPECT_EQ(back->roles(0), "a");
  EXPECT_EQ(back->description(), "it's \"quoted\"");
  EXPECT_EQ(back->kind(), vesk::Actor_Kind_EMITTER);
  EXPECT_EQ(back->status(), vesk::Actor_Status_ENABLED);
  ASSERT_EQ(back->config_size(), 2);
  EXPECT_EQ(back->config(1).key(), "only");
  EXPECT_EQ(back->config(1).value(), "");
  EXPECT_TRUE(back->accountid().empty());
  EXPECT_EQ(Raw("SELECT account_id FROM actor WHERE id = $1", {ID(got)}), "NULL");

  auto byname = st_->GetByName(Context::Background(), "w1");
  ASSERT_TRUE(byname.has_value());
  EXPECT_EQ(byname->id(), got.id());
  EXPECT_FALSE(st_->GetByName(Context::Background(), "w1' OR '1'='1").has_value());
}

TEST_F(ActorStorageTest, NoConfigIsNullAndBadIDsAreRefused) {
  auto a = MustCreate("plain");
  EXPECT_EQ(Raw("SELECT config FROM actor WHERE id = $1", {ID(a)}), "null");
  EXPECT_EQ(st_->Get(Context::Background(), ID(a))->config_size(), 0);

  vesk::Actor bad;
  bad.set_name("bad");
  bad.set_id("short");
  auto r = st_->Create(Context::Background(), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid UUID");
  bad.clear_id();
  bad.set_accountid("123");
  EXPECT_EQ(st_->Create(Context::Background(), bad).error().message(), "Invalid UUID");
  EXPECT_FALSE(st_->GetByName(Context::Background(), "bad").has_value());
}

TEST_F(ActorStorageTest, Listings) {
  const api::UUID acc = MakeAccount("acc");
  vesk::Actor a;
  a.set_name("with-account");
  a.set_kind(vesk::Actor_Kind_CONSUMER);
  a.add_roles("r");
  a.set_accountid(acc.ToBytes());
  ASSERT_TRUE(st_->Create(Context::Background(), a).ok());
  MustCreate("w-r", vesk::Actor_Kind_WORKER, "r");
  MustCreate("w-rr", vesk::Actor_Kind_WORKER, "rr");
  MustCreate("e-r", vesk::Actor_Kind_EMITTER, "r");

  EXPECT_EQ(st_->List(Context::Background()).size(), 4u);
  auto mine = st_->ListAccount(Context::Background(), acc);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].name(), "with-account");
  EXPECT_EQ(mine[0].accountid(), acc.ToBytes());
  EXPECT_EQ(st_->ListKind(Context::Background(), vesk::Actor_Kind_WORKER).size(), 2u);
  auto role = st_->ListRole(Context::Background(), vesk::Actor_Kind_WORKER, "r");
  ASSERT_EQ(role.size(), 1u);
  EXPECT_EQ(role[0].name(), "w-r");
}

TEST_F(ActorStorageTest, UpdateKeepsLivenessAndCallsNothing) {
  auto a = MustCreate("u");
  ASSERT_FALSE(st_->SetOnline(Context::Background(), ID(a), true));
  ups_.clear();
  auto before = st_->Get(Context::Background(), ID(a)).value();
  vesk::Actor changed = before;
  changed.set_description("new");
  changed.set_online(false);
  auto r = st_->Update(Context::Background(), changed);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto after = st_->Get(Context::Background(), ID(a)).value();
  EXPECT_EQ(after.description(), "new");
  EXPECT_TRUE(after.online());
  EXPECT_EQ(after.lastseen().seconds(), before.lastseen().seconds());
  EXPECT_EQ(after.lastseen().nanos(), before.lastseen().nanos());
  EXPECT_TRUE(ups_.empty());
  EXPECT_TRUE(downs_.empty());
}

TEST_F(ActorStorageTest, SetOnlineStateMachine) {
  auto a = MustCreate("sm");
  const auto ctx = Context::Background();
  // offline -> online: one up, last seen now.
  ASSERT_FALSE(st_->SetOnline(ctx, ID(a), true));
  ASSERT_EQ(ups_.size(), 1u);
  EXPECT_TRUE(ups_[0].online());
  EXPECT_NE(st_->Get(ctx, ID(a))->lastseen().seconds(), utils::Time::kZeroUnix);
  EXPECT_EQ(LinesWithMessage("set actor UP").size(), 1u);
  // online again: nothing.
  ASSERT_FALSE(st_->SetOnline(ctx, ID(a), true));
  EXPECT_EQ(ups_.size(), 1u);
  // online and unresponsive, online again: the mark is cleared silently.
  ASSERT_FALSE(st_->MarkUnresponsive(ctx, ID(a), utils::Time::Now()));
  EXPECT_TRUE(st_->Get(ctx, ID(a))->unresponsive());
  ASSERT_FALSE(st_->SetOnline(ctx, ID(a), true));
  EXPECT_FALSE(st_->Get(ctx, ID(a))->unresponsive());
  EXPECT_EQ(ups_.size(), 1u);
  EXPECT_EQ(LinesWithMessage("set actor UP").size(), 1u);
  // online unresponsive -> offline: one down, still unresponsive.
  ASSERT_FALSE(st_->MarkUnresponsive(ctx, ID(a), utils::Time::Now()));
  ASSERT_FALSE(st_->SetOnline(ctx, ID(a), false));
  ASSERT_EQ(downs_.size(), 1u);
  EXPECT_FALSE(downs_[0].online());
  EXPECT_TRUE(downs_[0].unresponsive());
  EXPECT_EQ(LinesWithMessage("set actor DOWN").size(), 1u);
  // offline again: nothing.
  ASSERT_FALSE(st_->SetOnline(ctx, ID(a), false));
  EXPECT_EQ(downs_.size(), 1u);
  // unknown actor.
  EXPECT_TRUE(st_->SetOnline(ctx, api::UUIDV4().value(), true).Is(storage::ErrNoSuchID));
}

TEST_F(ActorStorageTest, JustSeenFailureIsLoggedAndUpStillCalled) {
  auto a = MustCreate("js");
  // Any write of last_seen fails; SetOnline's own update does not touch it.
  Raw(R"(CREATE FUNCTION no_seen() RETURNS trigger LANGUAGE plpgsql AS $$
         BEGIN RAISE EXCEPTION 'last_seen is frozen'; END $$)");
  Raw("CREATE TRIGGER no_seen BEFORE UPDATE OF last_seen ON actor FOR EACH ROW EXECUTE FUNCTION no_seen()");
  ASSERT_FALSE(st_->SetOnline(Context::Background(), ID(a), true));
  ASSERT_EQ(ups_.size(), 1u);
  EXPECT_TRUE(ups_[0].online());
  auto err = LinesWithMessage("Error calling JustSeen");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].value("error", "").find("last_seen is frozen"), std::string::npos);
  EXPECT_EQ(err[0].value("level", ""), "error");
  auto back = st_->Get(Context::Background(), ID(a)).value();
  EXPECT_TRUE(back.online());
  EXPECT_EQ(back.lastseen().seconds(), utils::Time::kZeroUnix);
}

TEST_F(ActorStorageTest, ConcurrentSetOnlineCallsBackOncePerChange) {
  auto a = MustCreate("race");
  std::atomic<int> ups{0}, downs{0};
  st_->SetEventHandlers([&](const vesk::Actor&) { ups++; }, [&](const vesk::Actor&) { downs++; });
  for (bool online : {true, false}) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, online] { EXPECT_FALSE(st_->SetOnline(Context::Background(), ID(a), online)); });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(ups.load(), 1);
  EXPECT_EQ(downs.load(), 1);
}

TEST_F(ActorStorageTest, MarkUnresponsiveRespectsTheDecisionTime) {
  auto a = MustCreate("mu");
  const auto ctx = Context::Background();
  ASSERT_FALSE(st_->JustSeen(ctx, ID(a)));
  const auto seen = st_->Get(ctx, ID(a))->lastseen();
  // Decided before it was last seen: nothing changes.
  ASSERT_FALSE(st_->MarkUnresponsive(ctx, ID(a), utils::Time::FromUnix(seen.seconds() - 60)));
  EXPECT_FALSE(st_->Get(ctx, ID(a))->unresponsive());
  auto info = LinesWithMessage("MarkUnresponsive: Actor was last seen after decision time");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].value("actor", ""), "mu");
  EXPECT_TRUE(info[0].contains("lastseen"));
  EXPECT_TRUE(info[0].contains("decision-time"));
  // Decided later: marked, and a second time changes nothing more.
  ASSERT_FALSE(st_->MarkUnresponsive(ctx, ID(a), utils::Time::FromUnix(seen.seconds() + 60)));
  EXPECT_TRUE(st_->Get(ctx, ID(a))->unresponsive());
  ASSERT_FALSE(st_->MarkUnresponsive(ctx, ID(a), utils::Time::FromUnix(seen.seconds() + 120)));
  EXPECT_TRUE(st_->Get(ctx, ID(a))->unresponsive());
  // JustSeen clears it; unknown actors are the row mapper's not-found error.
  ASSERT_FALSE(st_->JustSeen(ctx, ID(a)));
  EXPECT_FALSE(st_->Get(ctx, ID(a))->unresponsive());
  const auto unknown = api::UUIDV4().value();
  EXPECT_TRUE(st_->JustSeen(ctx, unknown).Is(sqlmodel::ErrNoRows));
  EXPECT_TRUE(st_->MarkUnresponsive(ctx, unknown, utils::Time::Now()).Is(sqlmodel::ErrNoRows));
}

TEST_F(ActorStorageTest, DeleteAndUpdateOfUnknownActorRaise) {
  auto a = MustCreate("del");
  st_->Delete(Context::Background(), ID(a));
  EXPECT_FALSE(st_->Get(Context::Background(), ID(a)).has_value());
  EXPECT_THROW(st_->Delete(Context::Background(), ID(a)), utils::Exception);
  EXPECT_THROW((void)st_->Update(Context::Background(), a), utils::Exception);
}

}  // namespace
}  // namespace vesk::sqlstorage
