// The Account and Actor control methods as an operator calls them: a USER
// account connected to veskd serve with its certificate, through the
// control stubs.
#include "services/control/service.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "client/api/busrpc/rpc.h"
#include "client/api/control/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "services/testing/pipeline.h"
#include "services/testing/processes.h"
#include "services/testing/rpc.h"
#include "services/control/admin_fixture_test.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "testutils/pki/pki.h"

namespace vesk::control {
namespace {

using server::testing::Has;
using services::testing::ExpectRefused;

// A time d from now in whole seconds; a negative d gives a time in the past.
google::protobuf::Timestamp In(std::chrono::seconds d) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(utils::Time::Now().Add(d).Unix());
  return ts;
}

// The tests act through ctl_, the stubs of the admin's connection, and look at the result through
// storages_, which reads the daemon's storages directly. A reply and what was really stored can so
// be checked apart from each other.
class ControlTest : public AdminFixture {
 protected:
  ControlTest() : AdminFixture("/tmp/vesk-control.") {}

  void SetUp() override {
    AdminFixture::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so any step
    // added here has to come after this check.
    if (IsSkipped() || HasFatalFailure()) return;
  }

  // An account stored as it is after an anonymous registration.
  vesk::Account Pending(const std::string& name, const std::string& csr) {
    vesk::Account a;
    a.set_name(name);
    a.set_type(vesk::Account::ACTOR);
    a.set_status(vesk::Account::PENDING);
    a.set_csr(csr);
    // Written straight to the storage, past the control service. A failure is not fatal, since a
    // method that returns a value cannot use ASSERT; the caller then gets the account without a
    // stored record behind it.
    auto made = storages_->accounts->Create(ctx_, a);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : a;
  }
  // Reads the record anew on each call. A missing account fails the test but gives an empty
  // account back, so the comparisons that follow still run.
  vesk::Account Stored(const std::string& id_bytes) {
    auto a = storages_->accounts->Get(ctx_, api::MustUUIDFromBytes(id_bytes));
    EXPECT_TRUE(a) << "account gone";
    return a ? *a : vesk::Account();
  }
  AccountIDRequest IDOf(const vesk::Account& a) {
    AccountIDRequest r;
    r.set_accountid(a.id());
    return r;
  }
  // Sends only the ID, the status and, unless it is null, the expiry. Leaving expire out of the
  // request is a case of its own, which the refusals below use.
  utils::Result<vesk::Account> SetStatus(const vesk::Account& a, vesk::Account::Status status,
                                         const google::protobuf::Timestamp* expire) {
    AccountUpdateRequest r;
    r.mutable_account()->set_id(a.id());
    r.mutable_account()->set_status(status);
    if (expire) *r.mutable_expire() = *expire;
    return ctl_->Account->Update(r);
  }
  // A utils::Error is true when it holds an error, so ASSERT_FALSE around this call means that it
  // succeeded.
  utils::Error SetPassword(const vesk::Account& a, const std::string& password) {
    AccountPasswordSetRequest r;
    r.set_accountid(a.id());
    r.set_password(password);
    return ctl_->Account->PasswordSet(r);
  }
  // Tries a real connection, and any failure to connect counts as false. A false result therefore
  // says something about the password only next to a login that works.
  bool PasswordLogin(const vesk::Account& a, const std::string& password) {
    return services::testing::ConnectWithPassword(At(), api::MustUUIDFromBytes(a.id()).String(), a.name(), password)
        .ok();
  }

  utils::Context ctx_ = utils::Context::Background();
};

// Takes accounts through their states: refused changes leave them PENDING, an accept makes one
// ENABLED, a reject makes one DISABLED, and a reset brings both back to PENDING.
TEST_F(ControlTest, AcceptRejectAndList) {
  // Kept because the login below needs the private key that belongs to the issued certificate. The
  // rejected account's key is thrown away, as no certificate is ever issued for it.
  const std::string key = testutils::MakeKey();
  auto bare = Pending("bare", "");
  auto accepted = Pending("accepted", testutils::MakeCSR(key, "accepted"));
  auto rejected = Pending("rejected", testutils::MakeCSR(testutils::MakeKey(), "rejected"));
  // A key the reply of the accept must not carry.
  accepted.set_apikey("Zq3pI8eJb2Yz0Tp5It7Fq4Zq5Tw1Uo5O");
  ASSERT_TRUE(storages_->accounts->Update(ctx_, accepted).ok());

  auto list = ctl_->Account->List(AccountListRequest());
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::set<std::string> names;
  for (const auto& a : list->accountlist()) {
    names.insert(a.name());
    // The account "accepted" has a key in the storage, so its row is the one that shows the
    // listing leaves keys out.
    EXPECT_EQ(a.apikey(), "") << a.name();
  }
  // The admin is the fixture's own account. A set is compared because the order of the listing
  // does not matter here.
  EXPECT_EQ(names, (std::set<std::string>{"admin", "bare", "accepted", "rejected"}));

  const auto year = In(std::chrono::hours(24 * 365));
  // A full minute back, so the cut to whole seconds in In cannot turn it into the present.
  const auto past = In(-std::chrono::seconds(60));
  // Each row breaks one condition. The first two carry a valid expiry, so their refusal can only
  // come from the change itself; the last two ask for a valid change and fail on the expiry alone.
  struct Refusal {
    const char* what;
    const vesk::Account* account;
    vesk::Account::Status status;
    const google::protobuf::Timestamp* expire;
    std::string text;
  } refusals[] = {
      {"no csr", &bare, vesk::Account::ENABLED, &year, "invalid change"},
      {"pending to pending", &accepted, vesk::Account::PENDING, &year, "invalid change"},
      {"no expire", &accepted, vesk::Account::ENABLED, nullptr, "expire must be in the future"},
      {"expire passed", &accepted, vesk::Account::ENABLED, &past, "expire must be in the future"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    ExpectRefused(SetStatus(*c.account, c.status, c.expire).error(), ::busrpc::Error::CLIENT, c.text);
    // A refusal must leave the record as it was, with its request kept and no certificate. The
    // accept below relies on this, since it uses the account of three of the rows.
    auto s = Stored(c.account->id());
    EXPECT_EQ(s.status(), vesk::Account::PENDING);
    EXPECT_EQ(s.csr(), c.account->csr());
    EXPECT_EQ(s.cert(), "");
  }

  auto ok = SetStatus(accepted, vesk::Account::ENABLED, &year);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status(), vesk::Account::ENABLED);
  // The request is used up once the certificate is issued; the key stored above must be missing
  // from the reply.
  EXPECT_EQ(ok->csr(), "");
  EXPECT_EQ(ok->apikey(), "");
  EXPECT_EQ(ok->name(), "accepted");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ok->cert().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << ok->cert();
  EXPECT_EQ(Stored(accepted.id()).cert(), ok->cert());
  // Signed by the client authority that admission trusts.
  const std::string id_text = api::MustUUIDFromBytes(accepted.id()).String();
  // Works only if the certificate was made for the key in the account's request, as the connection
  // is opened with that same key.
  auto conn = services::testing::ConnectWithCertificate(At(), id_text, ok->cert(), key, dir_, "accepted");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto me = conn->api->WhoAmI->WhoAmI(id_text);
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(me->name(), "accepted");
  // Once enabled, no change is valid.
  ExpectRefused(SetStatus(accepted, vesk::Account::DISABLED, nullptr).error(), ::busrpc::Error::CLIENT,
                "invalid change");

  // A reject needs no expiry. DISABLED was just refused for the enabled account and is taken here,
  // because this one is still pending: the status an account starts from decides.
  auto r = SetStatus(rejected, vesk::Account::DISABLED, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status(), vesk::Account::DISABLED);
  EXPECT_EQ(r->csr(), "");
  EXPECT_EQ(Stored(rejected.id()).status(), vesk::Account::DISABLED);

  // A reset keeps the certificate until a new request is accepted.
  ASSERT_FALSE(ctl_->Account->ResetCert(IDOf(accepted))) << "reset";
  // Without a request the account is in the state of "bare" above, so it cannot be accepted again
  // until a new request is stored.
  auto reset = Stored(accepted.id());
  EXPECT_EQ(reset.status(), vesk::Account::PENDING);
  EXPECT_EQ(reset.csr(), "");
  EXPECT_EQ(reset.cert(), ok->cert());
  ExpectRefused(ctl_->Account->ResetCert(IDOf(accepted)), ::busrpc::Error::CLIENT,
                "the account is already in pending state. It must be accepted or rejected first");
  // A reject is not final: a reset works from DISABLED as well as from ENABLED.
  ASSERT_FALSE(ctl_->Account->ResetCert(IDOf(rejected))) << "reset of a disabled account";
  EXPECT_EQ(Stored(rejected.id()).status(), vesk::Account::PENDING);
}

// Covers API keys, passwords and deletion, then the refusals for unknown accounts. The check of
// the log stands last so that it covers all these calls.
TEST_F(ControlTest, KeysPasswordsAndDelete) {
  // Pending and without a certificate request: the API key methods work on it all the same.
  auto acc = Pending("keyed", "");
  static const std::regex kKey("^[0-9a-zA-Z]{32}$");
  auto k1 = ctl_->Account->RenewAPIKey(IDOf(acc));
  ASSERT_TRUE(k1.ok()) << k1.error().message();
  auto k2 = ctl_->Account->RenewAPIKey(IDOf(acc));
  ASSERT_TRUE(k2.ok()) << k2.error().message();
  EXPECT_TRUE(std::regex_match(k1->apikey(), kKey)) << k1->apikey();
  EXPECT_TRUE(std::regex_match(k2->apikey(), kKey)) << k2->apikey();
  EXPECT_NE(k1->apikey(), k2->apikey());
  EXPECT_EQ(k2->name(), "keyed");
  auto got = ctl_->Account->GetAPIKey(IDOf(acc));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The second renewal replaced the first, so only the newer key is given back.
  EXPECT_EQ(got->apikey(), k2->apikey());
  AccountUpdateRequest set;
  set.mutable_account()->set_id(acc.id());
  // The request carries an ID and no key, and an empty key clears the stored one.
  auto cleared = ctl_->Account->SetAPIKey(set);
  ASSERT_TRUE(cleared.ok()) << cleared.error().message();
  EXPECT_EQ(Stored(acc.id()).apikey(), "");

  // Password logins need an enabled account.
  auto user = Stored(admin_->account().id());
  // Spaces are allowed, unlike the characters tried below.
  const std::string pass = "Pa55-word with spaces";
  ASSERT_FALSE(SetPassword(user, pass));
  EXPECT_TRUE(PasswordLogin(user, pass));
  EXPECT_FALSE(PasswordLogin(user, "wrong"));
  const std::string refused = "the password may not hold a double quote, a backslash or a control character";
  // The length 5 is given because a string built from the bare literal would end at the NUL and
  // lose the bad character. 0x7f is a control character above the printable range, which a check
  // for values below 0x20 alone would miss.
  const std::vector<std::string> bad_passwords{"a\"b", "a\\b", "a\nb", "tab\there", std::string("nul\0x", 5), "del\x7f"};
  for (const auto& bad : bad_passwords) {
    ExpectRefused(SetPassword(user, bad), ::busrpc::Error::CLIENT, refused);
  }
  EXPECT_TRUE(PasswordLogin(user, pass)) << "a refused password replaced the stored one";
  ASSERT_FALSE(SetPassword(user, ""));
  EXPECT_FALSE(PasswordLogin(user, pass)) << "an empty password must remove it";

  // The account and its three actors go.
  auto owner = Pending("owner", "");
  // Collected now, since the deleted account can no longer lead to its actors.
  std::vector<api::UUID> actor_ids;
  for (const char* name : {"A1", "A2", "A3"}) {
    vesk::Actor a;
    a.set_name(name);
    a.set_accountid(owner.id());
    auto made = storages_->actors->Create(ctx_, a);
    ASSERT_TRUE(made.ok()) << made.error().message();
    actor_ids.push_back(api::MustUUIDFromBytes(made->id()));
  }
  ASSERT_FALSE(ctl_->Account->Delete(IDOf(owner)));
  EXPECT_FALSE(storages_->accounts->Get(ctx_, api::MustUUIDFromBytes(owner.id())));
  for (const auto& id : actor_ids) EXPECT_FALSE(storages_->actors->Get(ctx_, id)) << id.String();

  // An actor still named by a process keeps the whole account: nothing
  // goes, and the refusal says which actor and what names it.
  auto busy = Pending("busy", "");
  std::vector<api::UUID> busy_actors;
  for (const char* name : {"B1", "B2", "B3"}) {
    vesk::Actor a;
    a.set_name(name);
    a.set_kind(vesk::Actor::EMITTER);
    a.set_accountid(busy.id());
    auto made = storages_->actors->Create(ctx_, a);
    ASSERT_TRUE(made.ok()) << made.error().message();
    busy_actors.push_back(api::MustUUIDFromBytes(made->id()));
  }
  // The middle actor of three is the one in use. A delete that removed actors one by one in this
  // order would have lost B1 before it met B2, which the checks below would show. The processes
  // are DONE, so finished ones hold an actor too.
  ASSERT_TRUE(services::testing::StoreProcesses(*storages_, {busy_actors[1], 2, vesk::Process::DONE}).ok());
  ExpectRefused(ctl_->Account->Delete(IDOf(busy)), ::busrpc::Error::CLIENT,
                "cannot delete account busy: its actor B2 (" + busy_actors[1].String() +
                    ") is still used by 2 processes it emitted");
  EXPECT_TRUE(storages_->accounts->Get(ctx_, api::MustUUIDFromBytes(busy.id())));
  for (const auto& id : busy_actors) EXPECT_TRUE(storages_->actors->Get(ctx_, id)) << id.String();

  // Unknown accounts, each method its own text.
  AccountIDRequest ghost;
  // A fresh random ID, which no stored account has.
  const api::UUID ghost_id = *api::UUIDV4();
  ghost.set_accountid(ghost_id.ToBytes());
  ExpectRefused(ctl_->Account->Delete(ghost), ::busrpc::Error::CLIENT, "No such account");
  // A deleted account is answered just like one that never existed.
  ExpectRefused(ctl_->Account->Delete(IDOf(owner)), ::busrpc::Error::CLIENT, "No such account");
  ExpectRefused(ctl_->Account->RenewAPIKey(ghost).error(), ::busrpc::Error::CLIENT, "no such account");
  ExpectRefused(ctl_->Account->GetAPIKey(ghost).error(), ::busrpc::Error::CLIENT, "no such account");
  ExpectRefused(ctl_->Account->ResetCert(ghost), ::busrpc::Error::CLIENT, "no such account");
  AccountPasswordSetRequest pw;
  pw.set_accountid(ghost.accountid());
  pw.set_password("x");
  ExpectRefused(ctl_->Account->PasswordSet(pw), ::busrpc::Error::CLIENT, "no such account");
  AccountUpdateRequest up;
  up.mutable_account()->set_id(ghost.accountid());
  up.mutable_account()->set_status(vesk::Account::ENABLED);
  ExpectRefused(ctl_->Account->Update(up).error(), ::busrpc::Error::CLIENT, "no such account: " + ghost_id.String());
  // An absent ID is told apart from an unknown one.
  up.mutable_account()->clear_id();
  ExpectRefused(ctl_->Account->Update(up).error(), ::busrpc::Error::CLIENT, "must pass an ID");
  // A UUID has 16 bytes, so 15 cannot be parsed. This refusal has the code SERVER, where an
  // unknown account gives CLIENT.
  ghost.set_accountid(std::string(15, 'x'));
  ExpectRefused(ctl_->Account->GetAPIKey(ghost).error(), ::busrpc::Error::SERVER, "Invalid UUID");

  // Secrets stay out of the daemon's log.
  const std::string log = Log();
  EXPECT_FALSE(Has(log, pass)) << "a password reached the log";
  EXPECT_FALSE(Has(log, k1->apikey())) << "an API key reached the log";
  EXPECT_FALSE(Has(log, k2->apikey())) << "an API key reached the log";
}

// Sets neither ID nor account. Create needs an account ID added to it, while Query takes it as it
// is for a filter by name.
vesk::Actor ActorNamed(const std::string& name, vesk::Actor::Kind kind = vesk::Actor::WORKER) {
  vesk::Actor a;
  a.set_name(name);
  a.set_kind(kind);
  return a;
}

// Follows two actors from creation through accept, edit and reject to queries and deletion. The
// steps build on each other: the first actor stays ENABLED from its accept on, and the second
// stays PENDING until its reject.
TEST_F(ControlTest, Actors) {
  auto owner = Pending("owner", "");
  ActorRequest create;
  auto* first = create.add_actorlist();
  *first = ActorNamed("first");
  first->set_accountid(owner.id());
  auto* second = create.add_actorlist();
  *second = ActorNamed("second");
  // The bad entry comes after a good one, so a server that stored entries while still checking the
  // list would leave "first" behind.
  second->set_id(api::UUIDV4()->ToBytes());
  ExpectRefused(ctl_->Actor->Create(create).error(), ::busrpc::Error::CLIENT, "bad request: actor.id must be unset");
  EXPECT_FALSE(storages_->actors->GetByName(ctx_, "first")) << "stored although the request was refused";

  // second points into the create message, so the same request is mended and sent again.
  second->clear_id();
  second->set_accountid(owner.id());
  second->add_roles("r1");
  auto made = ctl_->Actor->Create(create);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The reply keeps the order of the request; the IDs of both actors are taken by position below.
  ASSERT_EQ(made->actorlist_size(), 2);
  EXPECT_EQ(made->actorlist(1).name(), "second");
  EXPECT_EQ(made->actorlist(1).status(), vesk::Actor::PENDING);
  ASSERT_EQ(made->actorlist(1).roles_size(), 1);
  const vesk::Actor stored_second = *storages_->actors->Get(ctx_, api::MustUUIDFromBytes(made->actorlist(1).id()));
  EXPECT_EQ(stored_second.name(), "second");
  const std::string first_id = made->actorlist(0).id();
  const std::string second_id = made->actorlist(1).id();

  // One request with one actor. The status is part of it every time, so even a change of
  // description has to name the status the actor should have.
  auto update = [&](const std::string& id, vesk::Actor::Status status, const std::string& description = "",
                    std::vector<std::string> roles = {}) {
    ActorRequest r;
    auto* a = r.add_actorlist();
    a->set_id(id);
    a->set_status(status);
    a->set_description(description);
    for (auto& role : roles) a->add_roles(role);
    return ctl_->Actor->Update(r);
  };
  // From PENDING to ENABLED is the accept.
  auto accepted = update(first_id, vesk::Actor::ENABLED, "the first");
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->actorlist(0).status(), vesk::Actor::ENABLED);

  // The actor is ENABLED already, so naming that status again is no transition, only an edit of
  // its fields.
  auto changed = update(first_id, vesk::Actor::ENABLED, "described");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(changed->actorlist(0).description(), "described");
  auto kept = update(first_id, vesk::Actor::ENABLED, "", {"only"});
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->actorlist(0).description(), "described") << "an empty description must keep the stored one";
  ASSERT_EQ(kept->actorlist(0).roles_size(), 1);
  EXPECT_EQ(kept->actorlist(0).roles(0), "only");
  // Read from the storage, since a reply could show the kept description while an empty one was
  // stored.
  EXPECT_EQ(storages_->actors->Get(ctx_, api::MustUUIDFromBytes(first_id))->description(), "described");

  // The first actor is ENABLED and the second still PENDING. A reject is a known change from the
  // wrong start, so its text names the status; DISABLED and PENDING are no valid targets here and
  // get the general text. The last row asks for the status the actor already has and is refused
  // too.
  struct Refusal {
    const char* what;
    std::string id;
    vesk::Actor::Status status;
    std::string text;
  } refusals[] = {
      {"reject enabled", first_id, vesk::Actor::REJECTED, "invalid initial status 'ENABLED' for 'Reject'"},
      {"disable", first_id, vesk::Actor::DISABLED, "Invalid actor update"},
      {"back to pending", second_id, vesk::Actor::PENDING, "Invalid actor update"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    ExpectRefused(update(c.id, c.status).error(), ::busrpc::Error::CLIENT, c.text);
  }
  const api::UUID ghost = *api::UUIDV4();
  ExpectRefused(update(ghost.ToBytes(), vesk::Actor::ENABLED).error(), ::busrpc::Error::CLIENT,
                "no such actor: " + ghost.String());
  // Allowed because none of the refusals above changed the second actor. Once rejected, it can no
  // longer be accepted.
  auto rejected = update(second_id, vesk::Actor::REJECTED);
  ASSERT_TRUE(rejected.ok()) << rejected.error().message();
  ExpectRefused(update(second_id, vesk::Actor::ENABLED).error(), ::busrpc::Error::CLIENT,
                "invalid initial status 'REJECTED' for 'Accept'");

  auto query = [&](std::vector<vesk::Actor> filters) {
    ActorRequest r;
    for (auto& f : filters) *r.add_actorlist() = f;
    return ctl_->Actor->Query(r);
  };
  // Each filter sets one kind of key: an ID, a name or an account.
  vesk::Actor by_id, by_name = ActorNamed("second"), by_account, unknown = ActorNamed("nobody");
  by_id.set_id(first_id);
  by_account.set_accountid(owner.id());
  // The answers come filter by filter and duplicates stay: one actor by ID, one by name and two by
  // account make 4, with each actor listed twice.
  auto found = query({by_id, by_name, by_account});
  ASSERT_TRUE(found.ok()) << found.error().message();
  std::vector<std::string> names;
  for (const auto& a : found->actorlist()) names.push_back(a.name());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "first");
  EXPECT_EQ(names[1], "second");
  // The order within one account is not fixed, so the last two are compared as a set.
  EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()), (std::set<std::string>{"first", "second"}));
  // A filter that matches nothing gives an empty list, not an error.
  auto none = query({unknown});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->actorlist_size(), 0);
  auto all = query({});
  ASSERT_TRUE(all.ok()) << all.error().message();
  // At least two, since actors from the fixture may be listed as well.
  EXPECT_GE(all->actorlist_size(), 2);
  // A filter with no key is refused even beside a valid one; only an empty list of filters means
  // all actors.
  ExpectRefused(query({by_id, vesk::Actor()}).error(), ::busrpc::Error::SERVER, "invalid filter");
  vesk::Actor malformed;
  malformed.set_id(std::string(15, 'x'));
  ExpectRefused(query({malformed}).error(), ::busrpc::Error::SERVER, "Invalid UUID");

  ActorRequest del;
  del.add_actorlist()->set_id(first_id);
  auto deleted = ctl_->Actor->Delete(del);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  // The reply to a delete holds no actors, so the storage is asked whether the actor is gone.
  EXPECT_EQ(deleted->actorlist_size(), 0);
  EXPECT_FALSE(storages_->actors->Get(ctx_, api::MustUUIDFromBytes(first_id)));
}

// The daemon serves the Pipeline methods: a graph saved over the bus is
// stored as a draft and listed.
TEST_F(ControlTest, PipelineServedByTheDaemon) {
  PipelineSaveRequest save;
  save.mutable_info()->set_name("served");
  save.mutable_info()->set_version("1");
  save.set_graph(services::testing::LinePipeline("e", "w", "c", "served.type"));
  auto saved = ctl_->Pipeline->Save(save);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // Queried by name without a version; a single entry shows that one save made one pipeline.
  PipelineQueryRequest q;
  q.set_name("served");
  auto listed = ctl_->Pipeline->Query(q);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->pipelinelist_size(), 1);
  EXPECT_EQ(listed->pipelinelist(0).status(), vesk::PipelineInfo::DRAFT);
}

}  // namespace
}  // namespace vesk::control
