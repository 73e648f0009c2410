// WhoAmI, GetActors and GetSessionToken: as a client with its certificate
// against veskd serve, and on the daemon's own connection in this process.
#include "services/clientapi/clientapi.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "client/api/busrpc/rpc.h"
#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "services/testing/daemon.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/account_storage.h"
#include "storage/errors.h"
#include "storage/session_storage.h"
#include "testutils/pg/pg.h"

namespace vesk::clientapi {
namespace {

using server::testing::Has;
using services::testing::ExpectRefused;

utils::Time TimeOf(const google::protobuf::Timestamp& ts) { return utils::Time::FromUnix(ts.seconds(), ts.nanos()); }

// |a - b| is at most 5 s.
bool Near(const utils::Time& a, const utils::Time& b) {
  // The difference is signed, so both bounds are needed: with the upper one alone, a time a day
  // too early would pass.
  auto d = a.Sub(b);
  return d < std::chrono::seconds(5) && d > -std::chrono::seconds(5);
}

// Runs against a served daemon and reads the same storages directly through storages_, to see what
// a reply left behind.
class ClientAPITest : public services::testing::ServeFixture {
 protected:
  ClientAPITest() : ServeFixture("/tmp/vesk-clientapi.") {}

  // A failed listing reads as 0. The counts are compared before and after a call, which shows a
  // session made or deleted against the rules.
  size_t SessionCount() {
    auto l = storages_->sessions->List(utils::Context::Background());
    return l.ok() ? l->size() : 0;
  }
};

// The steps build on each other: token1 from the loop logs in, is then replaced, and the later
// counts are all measured against `before`. Moving a request for a session between them changes
// the expected numbers.
TEST_F(ClientAPITest, WhoAmIActorsAndSessions) {
  Serve();
  // Two actors of different types, which GetActors must both return. The second account serves
  // mainly to own a token that is foreign to acc1.
  auto acc1 = RegisterAccount("acc1", {{"E", vesk::Actor::EMITTER}, {"W", vesk::Actor::WORKER}});
  ASSERT_TRUE(acc1.client.api) << "acc1 not connected";
  auto acc2 = RegisterAccount("acc2", {{"X", vesk::Actor::CONSUMER}});
  ASSERT_TRUE(acc2.client.api) << "acc2 not connected";
  auto ctx = utils::Context::Background();
  // A lasting key, which no WhoAmI reply may carry.
  auto stored = storages_->accounts->GetByName(ctx, "acc1");
  ASSERT_TRUE(stored);
  // Written straight to the storage. Without a key there, the checks for an empty apikey below
  // would prove nothing.
  stored->set_apikey("Kq3mZ0aLr9Xb2Yc4Wd5Ve6Uf7Tg8Sh1J");
  ASSERT_TRUE(storages_->accounts->Update(ctx, *stored).ok());

  // The name and the ID take different branches of WhoAmI, and both must give the same account
  // with the same fields removed.
  for (const std::string& who : {std::string("acc1"), acc1.id}) {
    auto a = acc1.client.api->WhoAmI->WhoAmI(who);
    ASSERT_TRUE(a.ok()) << who << ": " << a.error().message();
    EXPECT_EQ(api::MustUUIDFromBytes(a->id()).String(), acc1.id);
    EXPECT_EQ(a->name(), "acc1");
    EXPECT_EQ(a->type(), vesk::Account::ACTOR);
    EXPECT_EQ(a->status(), vesk::Account::ENABLED);
    EXPECT_EQ(a->cert(), acc1.cert_pem);
    EXPECT_EQ(a->apikey(), "") << who;
    EXPECT_EQ(a->csr(), "") << who;
  }

  auto me = acc1.client.api->NewClientAPI(acc1.id);
  auto actors = me.GetActors();
  ASSERT_TRUE(actors.ok()) << actors.error().message();
  ASSERT_EQ(actors->actors_size(), 2);
  // Compared as a set, so the test does not depend on the order in which the storage lists actors.
  std::set<std::string> names;
  for (const auto& a : actors->actors()) names.insert(a.name());
  EXPECT_EQ(names, (std::set<std::string>{"E", "W"}));

  // Tokens consist of letters only, kSessionTokenLength of them.
  static const std::regex kToken("^[A-Za-z]{32}$");
  // One case above the cap, cut from 86400 s to 43200 s; one below it, kept at 60 s; and 0, which
  // ends at once but is still answered with a token.
  struct Case {
    uint32_t expires_in;
    std::chrono::seconds validity;
  } cases[] = {{86400, std::chrono::seconds(43200)}, {60, std::chrono::seconds(60)}, {0, std::chrono::seconds(0)}};
  std::string token1;
  for (const auto& c : cases) {
    vesk::GetSessionTokenRequest req;
    req.set_expiresin(c.expires_in);
    auto t = me.GetSessionToken(req);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_TRUE(std::regex_match(t->token(), kToken)) << t->token();
    // The expected end is computed after the reply has arrived, so it lies slightly later than the
    // daemon's own; Near allows for that.
    EXPECT_TRUE(Near(TimeOf(t->validuntil()), utils::Time::Now().Add(c.validity)))
        << c.expires_in << ": " << TimeOf(t->validuntil()).FormatRFC3339();
    // Holds for the 0 s token too: the lookup finds a stored session although its validity has run
    // out.
    auto s = storages_->sessions->Get(ctx, t->token());
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->AccountID.String(), acc1.id);
    // Kept because it is the one used below: the 0 s token would already have ended, and this one
    // lasts long enough for the login.
    if (c.expires_in == 60) token1 = t->token();
  }

  // The token logs in, as the account.
  auto by_session = services::testing::ConnectWithSession(At(), acc1.id, token1);
  ASSERT_TRUE(by_session.ok()) << by_session.error().message();
  auto a = by_session->api->WhoAmI->WhoAmI(acc1.id);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->name(), "acc1");
  EXPECT_EQ(a->apikey(), "");

  // Another account's token is refused and no session is made.
  vesk::GetSessionTokenRequest req;
  req.set_expiresin(60);
  auto t2 = acc2.client.api->NewClientAPI(acc2.id).GetSessionToken(req);
  ASSERT_TRUE(t2.ok()) << t2.error().message();
  // Taken after acc2 got its token, so that session is included and only the effects of the next
  // requests show.
  size_t before = SessionCount();
  req.set_invalidatetoken(t2->token());
  ExpectRefused(me.GetSessionToken(req).error(), ::busrpc::Error::CLIENT,
                "InvalidateToken value is invalid (trying to invalidate another account session?)");
  EXPECT_EQ(SessionCount(), before);
  // The refusal must also leave the foreign session in place, not just avoid making a new one.
  EXPECT_TRUE(storages_->sessions->Get(ctx, t2->token()).ok());

  // The caller's own old token is replaced.
  req.set_invalidatetoken(token1);
  auto renewed = me.GetSessionToken(req);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_TRUE(storages_->sessions->Get(ctx, renewed->token()).ok());
  auto gone = storages_->sessions->Get(ctx, token1);
  EXPECT_TRUE(!gone.ok() && gone.error().Is(storage::ErrNotExist));
  // One session was added and token1's was deleted, so the count is back at `before`.
  EXPECT_EQ(SessionCount(), before);

  // A token that names no session still gives a new one.
  req.set_invalidatetoken("nosuchtokennosuchtokennosuchtokn");
  // The lookup of the unknown token fails, nothing is deleted and a session is added: hence
  // `before` + 1.
  auto fresh = me.GetSessionToken(req);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(SessionCount(), before + 1);
  // The failed lookup above was logged, which is where the token could have slipped in. The search
  // is for its beginning, so a shortened token would be found too.
  EXPECT_FALSE(Has(Log(), "nosuchtoken")) << "a token reached the log";
  EXPECT_FALSE(Has(Log(), token1)) << "a token reached the log";
}

// On the daemon's own connection, which may ask about anybody.
class ClientAPIDaemonTest : public testutils::PgTest {};

TEST_F(ClientAPIDaemonTest, WhoAmILookups) {
  auto d = services::testing::InProcessDaemon::Start(Dsn());
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Opened on the daemon's own database, so accounts created here are visible to its WhoAmI.
  auto opened = services::testing::Storages::Open(Dsn(), false);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& store = **opened;
  auto ctx = utils::Context::Background();
  const api::UUID unknown = *api::UUIDV4();
  // An account that bears another ID's text as its name is not found by it.
  vesk::Account impostor;
  impostor.set_name(unknown.String());
  impostor.set_type(vesk::Account::ACTOR);
  impostor.set_status(vesk::Account::ENABLED);
  ASSERT_TRUE(store.accounts->Create(ctx, impostor).ok());
  vesk::Account keyed;
  keyed.set_name("keyed");
  keyed.set_type(vesk::Account::USER);
  keyed.set_status(vesk::Account::ENABLED);
  keyed.set_apikey("AbCdEfGhIjKlMnOpQrStUvWxYz012345");
  auto made = store.accounts->Create(ctx, keyed);
  ASSERT_TRUE(made.ok()) << made.error().message();

  api::Client c((*d)->Conn());
  // The message is that of the ID branch. Had WhoAmI fallen back to the name, it would have
  // returned the impostor.
  ExpectRefused(c.WhoAmI->WhoAmI(unknown.String()).error(), ::busrpc::Error::SERVER, "No account by this id");
  ExpectRefused(c.WhoAmI->WhoAmI("nobody").error(), ::busrpc::Error::SERVER, "No account by this name or api key");
  // The text is neither a UUID nor a name, so it is found only by the last lookup, the one by API
  // key.
  auto by_key = c.WhoAmI->WhoAmI("AbCdEfGhIjKlMnOpQrStUvWxYz012345");
  ASSERT_TRUE(by_key.ok()) << by_key.error().message();
  EXPECT_EQ(by_key->id(), made->id());
  EXPECT_EQ(by_key->apikey(), "");
  auto by_id = c.WhoAmI->WhoAmI(api::MustUUIDFromBytes(made->id()).String());
  ASSERT_TRUE(by_id.ok()) << by_id.error().message();
  EXPECT_EQ(by_id->name(), "keyed");

  // The same in JSON, on the subjects that end with the encoding.
  c.SetEncoding("json");
  // The encoding is a setting of the client and holds for the calls that follow, until it is set
  // back to protobuf below.
  auto json = c.WhoAmI->WhoAmI(api::MustUUIDFromBytes(made->id()).String());
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(json->name(), "keyed");
  // An account without actors gives an empty list, not an error.
  auto none = c.NewClientAPI(api::MustUUIDFromBytes(made->id()).String()).GetActors();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->actors_size(), 0);
  c.SetEncoding("protobuf");

  // GetActors of a text that is no UUID: the parser's refusal.
  auto bad = c.NewClientAPI("notauuid").GetActors();
  ASSERT_FALSE(bad.ok());
  // The pointer is null when the error is no RPC error, so it is asserted before it is read.
  const ::busrpc::Error* e = busrpc::AsRPCError(bad.error());
  ASSERT_NE(e, nullptr) << bad.error().message();
  // GetActors returns the parser's error unchanged, without ServerError, so it counts as the
  // client's mistake.
  EXPECT_EQ(e->type(), ::busrpc::Error::CLIENT);
}

}  // namespace
}  // namespace vesk::clientapi
