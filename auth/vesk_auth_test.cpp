/*
 * Runs VeskAuth against in-memory storages and checks what its decisions say: admitted or refused,
 * under which account, with which publish and subscribe lists, and what reached the log. A few
 * tests at the top need no storage and cover the client-info parser and the token generator. The
 * rest share a fixture whose storages are the same objects VeskAuth reads, so a test first stores
 * accounts, passwords, actors or sessions, then builds a request and calls Check. Log lines land
 * in a buffer that the tests search both for the expected message and for secrets that must not be
 * there. Several list sizes rest on a common base of 9 publish and 4 subscribe entries, so a
 * change to the common lists touches many of these tests.
 */
#include "auth/vesk_auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "auth/client_info.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/logger/writer.h"
#include "client/tools/keys.h"
#include "storage/errors.h"
#include "storage/memory/memory.h"

namespace vesk::auth {
namespace {

TEST(ClientInfo, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string name, version, client, client_version, error;
  } cases[] = {
      {"client1@3.0", true, "client1", "3.0", "", "", ""},
      {"client1@3.7(vesk-client@3.5.0)", true, "client1", "3.7", "vesk-client", "3.5.0", ""},
      {"client1@4.0", true, "client1", "4.0", "", "", ""},
      {"a@b@3.0", true, "b", "3.0", "", "", ""},
      {"server@3.0(veskd@3.5.0)", true, "server", "3.0", "veskd", "3.5.0", ""},
      {"client1", false, "", "", "", "",
       std::string("client info should match '") + std::string(kClientInfoPattern) + "' - got 'client1'"},
      {"client1@3", false, "", "", "", "",
       std::string("client info should match '") + std::string(kClientInfoPattern) + "' - got 'client1@3'"},
      {"client1@3.", false, "", "", "", "", "invalid protocol version: 3.. '' is not a valid number"},
  };
  for (const auto& c : cases) {
    auto r = ParseClientInfo(c.text);
    // Must be an ASSERT: if a text expected to parse did not, the lines below would read a value
    // that is not there.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      continue;
    }
    EXPECT_EQ(r->Name, c.name) << c.text;
    EXPECT_EQ(r->Version.String(), c.version) << c.text;
    EXPECT_EQ(r->Client, c.client) << c.text;
    EXPECT_EQ(r->ClientVersion, c.client_version) << c.text;
  }
}

// "3" and "3.0.1" have one and three parts instead of two, and the message stops after the
// version. With two parts, the part that is no number is quoted as well. "+1" counts as no number,
// though a strtol-style conversion would take the sign, so a change of number parser can break
// this case.
TEST(ClientInfo, ProtocolVersionErrors) {
  EXPECT_EQ(ParseProtocolVersion("3").error().message(), "invalid protocol version: 3");
  EXPECT_EQ(ParseProtocolVersion("3.0.1").error().message(), "invalid protocol version: 3.0.1");
  EXPECT_EQ(ParseProtocolVersion("x.0").error().message(), "invalid protocol version: x.0. 'x' is not a valid number");
  EXPECT_EQ(ParseProtocolVersion("3.+1").error().message(),
            "invalid protocol version: 3.+1. '+1' is not a valid number");
  EXPECT_EQ(apiVersion(), (ProtocolVersion{3, 0}));
}

// Checks length, alphabet and freshness together. With 62 possible characters in 22 places a
// repeat among 50 draws is practically impossible, so a set smaller than 50 means the source
// repeats itself, not bad luck.
TEST(AuthToken, FreshAlphanumeric) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = NewAuthToken();
    ASSERT_EQ(t.size(), 22u);
    // The cast matters because std::isalnum is undefined for a negative value, which a plain char
    // can hold.
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Collects the log lines so that tests can check that no secret shows.
class Lines : public logger::Writer {
 public:
  // Reports the full length as written, so the logger sees a complete write and no error. The lock
  // keeps lines from different threads from mixing in the buffer.
  utils::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu);
    text.append(p);
    return p.size();
  }
  // Returns a copy made under the lock, so a caller can search it or keep it while further lines
  // arrive.
  std::string All() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// gtest builds a new fixture for each test, so accounts, actors, sessions and log text never carry
// over from one test to the next. Within one test they do accumulate, which is why some tests
// clear the log or remember its size before a check.
class AuthTest : public ::testing::Test {
 protected:
  // The storages are shared, not copied: what a test stores through accounts, passwords, actors or
  // sessions is what the next Check finds. The log buffer has to exist before the logger is built
  // on it.
  void SetUp() override {
    lines = std::make_shared<Lines>();
    auth.AccountStorage = accounts;
    auth.PasswordStorage = passwords;
    auth.ActorStorage = actors;
    auth.SessionStorage = sessions;
    auth.AuthToken = NewAuthToken();
    auth.Logger = logger::BaseLogger(lines);
  }

  // Use the returned account, not the one passed in: no id is set here, and the id that ID and
  // IDText read comes with the record Create gives back. The certificate is stored as PEM text, so
  // callers encode their bytes first.
  vesk::Account MakeAccount(const std::string& name, vesk::Account::Type type,
                            vesk::Account::Status status = vesk::Account::ENABLED, std::string cert = "",
                            std::string api_key = "") {
    vesk::Account a;
    a.set_name(name);
    a.set_type(type);
    a.set_status(status);
    a.set_cert(cert);
    a.set_apikey(api_key);
    auto r = accounts->Create(ctx, a);
    EXPECT_TRUE(r.ok());
    return *r;
  }
  api::UUID ID(const vesk::Account& a) { return api::MustUUIDFromBytes(a.id()); }
  std::string IDText(const vesk::Account& a) { return ID(a).String(); }
  // Numbers the actors so that two of them never share a name within a test. The id is returned as
  // text because that is the form the subjects contain.
  std::string AddActor(const vesk::Account& a, vesk::Actor::Kind kind) {
    vesk::Actor actor;
    actor.set_name("actor" + std::to_string(++actor_count));
    actor.set_kind(kind);
    actor.set_accountid(a.id());
    auto r = actors->Create(ctx, actor);
    EXPECT_TRUE(r.ok());
    return api::MustUUIDFromBytes(r->id()).String();
  }

  // The smallest request that passes the checks made before identity: a 3.x client and a TLS
  // state, here without any verified chain. It carries no user, password or token, so unless a
  // test adds some it is decided as anonymous.
  AdmissionRequest Req(std::string name = "t@3.0") {
    AdmissionRequest r;
    r.name = std::move(name);
    r.tls = std::make_shared<natsserver::TlsState>();
    r.remote = "127.0.0.1:5555";
    return r;
  }
  // Takes the request by value and gives it a new TLS state, so the caller's own request keeps the
  // state it had. The certificate is one chain of one entry, with the same bytes as DER and as
  // PEM. The bytes need not be a real certificate, since EncodePEM only wraps them and the tests
  // compare them with what is stored.
  AdmissionRequest WithCert(AdmissionRequest r, const std::string& der) {
    auto tls = std::make_shared<natsserver::TlsState>();
    natsserver::PeerCertificate pc;
    pc.der = der;
    pc.pem = tools::EncodePEM("CERTIFICATE", der);
    tls->verified_chains.push_back({pc});
    r.tls = tls;
    return r;
  }

  utils::Context ctx = utils::Context::Background();
  std::shared_ptr<storage::memory::AccountStorage> accounts = std::make_shared<storage::memory::AccountStorage>();
  std::shared_ptr<storage::memory::PasswordStorage> passwords = std::make_shared<storage::memory::PasswordStorage>();
  std::shared_ptr<storage::memory::ActorStorage> actors = std::make_shared<storage::memory::ActorStorage>();
  std::shared_ptr<storage::memory::SessionStorage> sessions = std::make_shared<storage::memory::SessionStorage>();
  std::shared_ptr<Lines> lines;
  VeskAuth auth;
  int actor_count = 0;
};

using Kind = AdmissionDecision::Kind;

// Each refusal here falls before any credential is looked at: no TLS state, a name without a
// version, then a wrong major version. The log is not cleared in between, so each search relies on
// its message being one that the earlier steps do not write.
TEST_F(AuthTest, RefusalsBeforeIdentity) {
  auto plain = Req();
  plain.tls = nullptr;
  EXPECT_EQ(auth.Check(plain).kind, Kind::kRefuse);
  EXPECT_NE(lines->All().find("Non-TLS connection attempt"), std::string::npos);
  EXPECT_NE(lines->All().find("\"remote-addr\":\"127.0.0.1:5555\""), std::string::npos);

  EXPECT_EQ(auth.Check(Req("t")).kind, Kind::kRefuse);
  EXPECT_NE(lines->All().find("error parsing client info"), std::string::npos);

  EXPECT_EQ(auth.Check(Req("t@4.0")).kind, Kind::kRefuse);
  EXPECT_NE(lines->All().find("Incompatible client version"), std::string::npos);
  EXPECT_NE(lines->All().find("\"expected-protocol-version\":\"3.x\""), std::string::npos);
  EXPECT_NE(lines->All().find("\"client-protocol-version\":\"4.0\""), std::string::npos);

  // The daemon's token does not excuse a wrong version.
  auto daemon_v2 = Req("server@2.0");
  daemon_v2.auth_token = auth.AuthToken;
  EXPECT_EQ(auth.Check(daemon_v2).kind, Kind::kRefuse);
}

// The same request changes outcome only through its token. The matching token lifts all
// restrictions; any other token, sent without user or password, is not an error but leaves the
// client anonymous.
TEST_F(AuthTest, DaemonToken) {
  auto r = Req("server@3.0(veskd@3.5.0)");
  r.auth_token = auth.AuthToken;
  EXPECT_EQ(auth.Check(r).kind, Kind::kUnrestricted);
  // A token of an earlier run is only an unknown token: anonymous.
  r.auth_token = NewAuthToken();
  EXPECT_EQ(auth.Check(r).account, "anonymous");
  // An empty daemon token never matches an empty client token.
  auth.AuthToken.clear();
  r.auth_token.clear();
  EXPECT_EQ(auth.Check(r).account, "anonymous");
  EXPECT_EQ(lines->All().find(auth.AuthToken.empty() ? "\x01" : auth.AuthToken), std::string::npos);
}

// The user name is built into the inbox subject, so it must be one plain token: "u1" gives
// "_INBOX.anon-u1.in.*", while "a.b" would add a level to the subject and is refused. An empty
// name is allowed and gives "anon-". The last case has 65 letters, one over the limit of 64. An
// unknown token such as "some-api-key" does not change the result.
TEST_F(AuthTest, Anonymous) {
  struct Case {
    std::string user, token;
    bool admitted;
    std::string inbox;
  } cases[] = {
      {"u1", "", true, "_INBOX.anon-u1.in.*"},
      {"", "", true, "_INBOX.anon-.in.*"},
      {"Abc_-9", "some-api-key", true, "_INBOX.anon-Abc_-9.in.*"},
      {"*", "", false, ""},
      {"a.b", "", false, ""},
      {">", "", false, ""},
      {std::string(65, 'a'), "", false, ""},
  };
  for (const auto& c : cases) {
    auto r = Req();
    r.user = c.user;
    r.auth_token = c.token;
    auto d = auth.Check(r);
    if (!c.admitted) {
      EXPECT_EQ(d.kind, Kind::kRefuse) << c.user;
      continue;
    }
    ASSERT_EQ(d.kind, Kind::kAccount) << c.user;
    EXPECT_EQ(d.account, "anonymous");
    // Compares the whole list, so an extra entry fails the test as surely as a missing one:
    // registering is all that an anonymous client may publish.
    EXPECT_EQ(d.permissions.publish, std::vector<std::string>{"vesk.default.registration.register"});
    EXPECT_EQ(d.permissions.subscribe, std::vector<std::string>{c.inbox});
  }
}

// Compares both lists entry by entry, in order. The expected lists are built the way the real ones
// should come out: the common entries first, then one block per actor, with the entries of its
// kind before those that every actor gets.
TEST_F(AuthTest, ActorEmitterAndWorkerListsInOrder) {
  auto a = MakeAccount("acc1", vesk::Account::ACTOR);
  passwords->Set(ctx, ID(a), "pw");
  std::string e = AddActor(a, vesk::Actor::EMITTER);
  std::string w = AddActor(a, vesk::Actor::WORKER);
  auto r = Req();
  r.user = "acc1";
  r.pass = "pw";
  auto d = auth.Check(r);
  ASSERT_EQ(d.kind, Kind::kAccount);
  EXPECT_EQ(d.account, "acc1");
  const std::string id = IDText(a);
  // The storage lists actors in its own order; the lists follow it.
  auto listed = actors->ListAccount(ctx, ID(a));
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> pub = {
      "vesk.default.client.whoami.acc1",
      "vesk.default.client.whoami.acc1.json",
      "vesk.default.client.whoami." + id,
      "vesk.default.client.whoami." + id + ".json",
      "_INBOX." + id + ".out.*",
      "_INBOX." + id + ".in.*.heartbeat",
      "vesk.default.client." + id + ".>",
      "vesk.default.client.acc1.>",
      "vesk.default.registration.update." + id,
  };
  std::vector<std::string> sub = {
      "vesk.default.client.whoami.acc1.reply",
      "vesk.default.client.whoami." + id + ".reply",
      "_INBOX." + id + ".in.*",
      "_INBOX." + id + ".out.*.heartbeat",
  };
  // An emitter adds 10 publish entries of its own and a worker 3; the four sentinel and director
  // entries after the branch come on top for both. The survey subscription is added once per actor
  // and not merged, so with two actors it stands in the list twice.
  for (const auto& actor : listed) {
    std::string aid = api::MustUUIDFromBytes(actor.id()).String();
    if (actor.kind() == vesk::Actor::EMITTER) {
      for (std::string s : {".output", ".output.json"}) pub.push_back("vesk.default.broker." + aid + s);
      for (std::string p : {"getenvelopestate", "ackresult", "list"}) {
        pub.push_back("vesk.default.processstate." + p + "." + aid);
        pub.push_back("vesk.default.processstate." + p + "." + aid + ".*");
      }
      pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid);
      pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid + ".*");
      sub.push_back("vesk.default.processstate.envelopestates." + aid + ".*");
      sub.push_back("vesk.default.processstate.envelopestates." + aid + ".*.json");
    } else {
      pub.push_back("vesk.default.broker." + aid + ".output");
      pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid);
      pub.push_back("vesk.default.envelopestorage.retrieve.actor." + aid + ".*");
      sub.push_back("vesk.default.actoragent." + aid + ".>");
    }
    pub.push_back("vesk.default.sentinel.actorready." + aid);
    pub.push_back("vesk.default.sentinel.actorleaving." + aid);
    pub.push_back("vesk.default.director.*." + aid);
    pub.push_back("vesk.default.director.*." + aid + ".*");
    sub.push_back("vesk.default.sentinel.survey");
  }
  // Publish: 9 common + (10 + 4) for the emitter + (3 + 4) for the worker = 30. Subscribe: 4
  // common + (2 + 1) + (1 + 1) = 9. The sizes are written out so that a mistake in the loop above
  // cannot quietly go along with the same mistake in the lists.
  EXPECT_EQ(d.permissions.publish.size(), 30u);
  EXPECT_EQ(d.permissions.subscribe.size(), 9u);
  EXPECT_EQ(d.permissions.publish, pub);
  EXPECT_EQ(d.permissions.subscribe, sub);
  (void)e;
  (void)w;
  // Searches for the password with its quotes, as it would stand as a JSON value; two bare letters
  // could turn up by chance inside some other text.
  EXPECT_EQ(lines->All().find("\"pw\""), std::string::npos);
}

// An actor account without actors is admitted, not refused, and gets just the common 9 and 4
// entries. A user account gets three more publish entries, 9 + 3 = 12, and no further
// subscription.
TEST_F(AuthTest, ActorWithoutActorsAndUserLists) {
  auto a = MakeAccount("lonely", vesk::Account::ACTOR);
  passwords->Set(ctx, ID(a), "pw");
  auto r = Req();
  r.user = "lonely";
  r.pass = "pw";
  auto d = auth.Check(r);
  ASSERT_EQ(d.kind, Kind::kAccount);
  EXPECT_EQ(d.permissions.publish.size(), 9u);
  EXPECT_EQ(d.permissions.subscribe.size(), 4u);

  auto u = MakeAccount("user1", vesk::Account::USER);
  passwords->Set(ctx, ID(u), "pw2");
  r.user = "user1";
  r.pass = "pw2";
  d = auth.Check(r);
  ASSERT_EQ(d.kind, Kind::kAccount);
  // An ASSERT because the next lines index up to entry 11. Entries 0 to 8 are the common ones, so
  // the user's own start at 9.
  ASSERT_EQ(d.permissions.publish.size(), 12u);
  EXPECT_EQ(d.permissions.publish[9], "vesk.default.control.>");
  EXPECT_EQ(d.permissions.publish[10], "vesk.default.envelopestorage.retrieve.account." + IDText(u));
  EXPECT_EQ(d.permissions.publish[11], "vesk.default.envelopestorage.retrieve.account." + IDText(u) + ".*");
  EXPECT_EQ(d.permissions.subscribe.size(), 4u);
}

// Runs one account through each way to log in, and each way's failures. The messages also pin the
// order of the session checks: the expired session and the one of a vanished account have no
// lineage either, yet they must be reported as expired and as unknown account, so lineage has to
// be checked last.
TEST_F(AuthTest, PasswordSessionAndCertificateLogins) {
  std::string der = "not really DER, compared as bytes";
  auto a = MakeAccount("acc1", vesk::Account::USER, vesk::Account::ENABLED, tools::EncodePEM("CERTIFICATE", der));
  passwords->Set(ctx, ID(a), "secret-pw");
  // Sessions descend from the account's certificate, or from a password it
  // no longer has, or were stored before lineage was kept.
  const std::vector<storage::CredentialRoot> by_cert{{"cert", ID(a), CredentialDigest(a.cert())}};
  const std::vector<storage::CredentialRoot> by_old_password{{"password", ID(a), "an older hash's digest"}};
  const auto hour = utils::Time::Now().Add(std::chrono::hours(1));
  ASSERT_FALSE(
      sessions->Set(ctx, storage::Session{"tok-live", utils::Time::Now().Add(std::chrono::seconds(1)), ID(a), by_cert}));
  // Set returns an error that is false on success, hence ASSERT_FALSE. This session gives no
  // roots, which leaves its lineage empty.
  ASSERT_FALSE(sessions->Set(ctx, storage::Session{"tok-bare", hour, ID(a)}));
  ASSERT_FALSE(sessions->Set(ctx, storage::Session{"tok-stale", hour, ID(a), by_old_password}));
  ASSERT_FALSE(
      sessions->Set(ctx, storage::Session{"tok-old", utils::Time::Now().Add(std::chrono::seconds(-1)), ID(a)}));
  // A random id that no stored account has, so the session is found but its account is not.
  api::UUID ghost = *api::UUIDV4();
  ASSERT_FALSE(sessions->Set(ctx, storage::Session{"tok-ghost", utils::Time::Now().Add(std::chrono::hours(1)), ghost}));

  struct Case {
    std::string what, user, pass, token, cert_der;
    bool admitted;
    std::string log;
  } cases[] = {
      {"password", "acc1", "secret-pw", "", "", true, "authenticated acc1"},
      {"wrong password", "acc1", "nope", "", "", false, "invalid password"},
      {"unknown user", "ghost", "x", "", "", false, "unknown account"},
      {"session", "", "", "session#tok-live", "", true, "authenticated acc1"},
      {"expired session", "", "", "session#tok-old", "", false, "session expired"},
      {"unknown session", "", "", "session#nothing", "", false, "unknown session token"},
      {"vanished account", "", "", "session#tok-ghost", "", false, "session is associated to an unknown account"},
      {"session without lineage", "", "", "session#tok-bare", "", false, "session has no recorded lineage"},
      {"session of a changed password", "", "", "session#tok-stale", "", false,
       "session outlived the credential it was taken with"},
      {"certificate", "", "", "", der, true, "authenticated acc1"},
      {"unknown certificate", "", "", "", "other bytes", false, "unknown certificate"},
      // The password wins over the certificate.
      {"cert and wrong password", "acc1", "nope", "", der, false, "invalid password"},
  };
  for (const auto& c : cases) {
    auto r = Req();
    r.user = c.user;
    r.pass = c.pass;
    // The storage holds the bare token and the client sends it behind "session#":
    // "session#tok-live" finds the session stored as "tok-live".
    r.auth_token = c.token;
    if (!c.cert_der.empty()) r = WithCert(r, c.cert_der);
    // Without this a message left by an earlier case could satisfy the search for this one.
    lines->text.clear();
    auto d = auth.Check(r);
    EXPECT_EQ(d.kind, c.admitted ? Kind::kAccount : Kind::kRefuse) << c.what;
    if (c.admitted) { EXPECT_EQ(d.account, "acc1") << c.what; }
    std::string log = lines->All();
    EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    // Every secret is searched for in every case's log, not only in the case that sends it, so a
    // message that names a stored credential is caught as well.
    for (std::string secret : {"secret-pw", "nope", "tok-live", "tok-old", "tok-ghost", "tok-bare", "tok-stale"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << c.what << " logs " << secret;
    }
  }
}

// The disabled account's password and certificate are the right ones, so what refuses those logins
// is its status. A pending account is the opposite case: its password admits it, but with fewer
// rights.
TEST_F(AuthTest, DisabledRefusedPendingAdmitted) {
  std::string der = "cert-of-d";
  auto d = MakeAccount("dis", vesk::Account::USER, vesk::Account::DISABLED, tools::EncodePEM("CERTIFICATE", der));
  passwords->Set(ctx, ID(d), "pw");
  ASSERT_FALSE(sessions->Set(ctx, storage::Session{"s-dis", utils::Time::Now().Add(std::chrono::hours(1)), ID(d)}));
  auto r = Req();
  r.user = "dis";
  r.pass = "pw";
  EXPECT_EQ(auth.Check(r).kind, Kind::kRefuse);
  r = Req();
  r.auth_token = "session#s-dis";
  EXPECT_EQ(auth.Check(r).kind, Kind::kRefuse);
  EXPECT_EQ(auth.Check(WithCert(Req(), der)).kind, Kind::kRefuse);
  EXPECT_NE(lines->All().find("\"account-name\":\"dis\""), std::string::npos);

  auto p = MakeAccount("pend", vesk::Account::USER, vesk::Account::PENDING);
  passwords->Set(ctx, ID(p), "pw");
  r = Req();
  r.user = "pend";
  r.pass = "pw";
  auto admitted = auth.Check(r);
  EXPECT_EQ(admitted.account, "pend");
  // Only what it needs to register again: the common lists, none of its type.
  EXPECT_EQ(admitted.permissions.publish.size(), 9u);
  // The last common entry must also be the last of the list. An enabled user would have three more
  // behind it, as "user1" has in the test above with 12.
  EXPECT_EQ(admitted.permissions.publish.back(), "vesk.default.registration.update." + IDText(p));
  EXPECT_EQ(admitted.permissions.subscribe.size(), 4u);
}

// A gateway logs in with its own password and uses the token to say for whom it acts: nothing or
// "gateway" for itself, "webhook:" and an id, a PEM certificate, or an API key. The decision then
// carries the other account's name and lists, not the gateway's.
TEST_F(AuthTest, GatewayDelegation) {
  auto gw = MakeAccount("gw", vesk::Account::GATEWAY);
  passwords->Set(ctx, ID(gw), "gwpw");
  std::string target_cert = tools::EncodePEM("CERTIFICATE", "target");
  auto target = MakeAccount("target", vesk::Account::ACTOR, vesk::Account::ENABLED, target_cert, "KEY_abc-123");
  AddActor(target, vesk::Actor::WORKER);
  auto dis = MakeAccount("off", vesk::Account::USER, vesk::Account::DISABLED, "", "KEY_off");
  auto odd = MakeAccount("odd", vesk::Account::USER, vesk::Account::ENABLED, "", "key.with*wild");
  const std::string tid = IDText(target);

  auto login = [&](const std::string& token) {
    auto r = Req();
    r.user = "gw";
    r.pass = "gwpw";
    r.auth_token = token;
    return auth.Check(r);
  };
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };

  for (std::string token : {"", "gateway"}) {
    auto d = login(token);
    ASSERT_EQ(d.kind, Kind::kAccount) << token;
    EXPECT_EQ(d.account, "gw");
    // The gateway's own entry comes after the common ones. The delegated login below must not have
    // it, which shows that the rights are replaced, not added together.
    EXPECT_EQ(d.permissions.publish.back(), "vesk.default.control.actor.query");
  }

  auto d = login("webhook:" + tid);
  ASSERT_EQ(d.kind, Kind::kAccount);
  EXPECT_EQ(d.account, "target");
  EXPECT_FALSE(has(d.permissions.publish, "vesk.default.control.actor.query"));
  // 9 common entries, 3 for the worker and 4 for any actor make 16. The target has an API key, but
  // this login did not use it, so the key's whoami entries are absent; they appear only in the
  // login by key further down.
  EXPECT_EQ(d.permissions.publish.size(), 9u + 3 + 4);
  EXPECT_NE(lines->All().find("\"gateway-account\":\"gw\",\"account-name\":\"target\""), std::string::npos)
      << lines->All();

  // A malformed id ends in the branch for unexpected errors: it is logged and the client refused,
  // and nothing is thrown out of Check.
  EXPECT_EQ(login("webhook:not-a-uuid").kind, Kind::kRefuse);
  EXPECT_NE(lines->All().find("unexpected error in identity Check"), std::string::npos);

  d = login(target_cert);
  EXPECT_EQ(d.account, "target");

  // Starts an empty log, so the search for the key below covers the login made with it and nothing
  // before.
  lines->text.clear();
  d = login("KEY_abc-123");
  ASSERT_EQ(d.kind, Kind::kAccount);
  EXPECT_EQ(d.account, "target");
  EXPECT_TRUE(has(d.permissions.publish, "vesk.default.client.whoami.KEY_abc-123"));
  EXPECT_TRUE(has(d.permissions.publish, "vesk.default.client.whoami.KEY_abc-123.json"));
  EXPECT_TRUE(has(d.permissions.subscribe, "vesk.default.client.whoami.KEY_abc-123.reply"));
  EXPECT_EQ(lines->All().find("KEY_abc-123"), std::string::npos) << lines->All();

  // An API key that is not a plain token gets no whoami entries of its own.
  d = login("key.with*wild");
  ASSERT_EQ(d.kind, Kind::kAccount);
  EXPECT_EQ(d.account, "odd");
  for (const auto& s : d.permissions.publish) EXPECT_EQ(s.find("wild"), std::string::npos) << s;
  for (const auto& s : d.permissions.subscribe) EXPECT_EQ(s.find("wild"), std::string::npos) << s;

  // The first key belongs to a disabled account, the second to none. An unknown token refuses a
  // gateway, whereas a client without user and password would become anonymous with it. The key
  // itself must stay out of the log even when nothing matches.
  EXPECT_EQ(login("KEY_off").kind, Kind::kRefuse);
  EXPECT_EQ(login("unknown-key").kind, Kind::kRefuse);
  EXPECT_NE(lines->All().find("auth_token matches no account"), std::string::npos);
  EXPECT_EQ(lines->All().find("unknown-key"), std::string::npos);

  // A gateway that logs in with a session names no account by its token.
  ASSERT_FALSE(sessions->Set(ctx, storage::Session{"s-gw", utils::Time::Now().Add(std::chrono::hours(1)), ID(gw)}));
  auto r = Req();
  r.auth_token = "session#s-gw";
  EXPECT_EQ(auth.Check(r).kind, Kind::kRefuse);
  (void)dis;
}

// A name with a dot and a star would change the meaning of a subject, so the entries built from it
// are dropped while the account is still admitted. Three of the 9 common publish entries and one
// of the 4 subscriptions contain the name, leaving 6 and 3; the user's own three use the id and
// stay.
TEST_F(AuthTest, UnsafeAccountNameLeavesNameEntriesOut) {
  auto a = MakeAccount("bad.*name", vesk::Account::USER);
  passwords->Set(ctx, ID(a), "pw");
  auto r = Req();
  r.user = "bad.*name";
  r.pass = "pw";
  auto d = auth.Check(r);
  ASSERT_EQ(d.kind, Kind::kAccount);
  for (const auto& s : d.permissions.publish) EXPECT_EQ(s.find("name"), std::string::npos) << s;
  for (const auto& s : d.permissions.subscribe) EXPECT_EQ(s.find("name"), std::string::npos) << s;
  EXPECT_EQ(d.permissions.publish.size(), 6u + 3);
  EXPECT_EQ(d.permissions.subscribe.size(), 3u);
}

// A storage that fails like an unreachable database.
class BrokenAccounts : public storage::memory::AccountStorage {
 public:
  // Throws a plain standard exception, without the mark of an unreachable database, so Check has
  // to take its general path for unexpected failures.
  std::optional<vesk::Account> GetByName(const utils::Context&, const std::string&) override {
    throw std::runtime_error("connection refused");
  }
};

// The request needs both a user and a password: with a user alone it would be anonymous, and the
// failing lookup by name would not be reached. The log must have the exception's text and a stack.
TEST_F(AuthTest, RaisedFailureRefuses) {
  auth.AccountStorage = std::make_shared<BrokenAccounts>();
  auto r = Req();
  r.user = "x";
  r.pass = "y";
  EXPECT_EQ(auth.Check(r).kind, Kind::kRefuse);
  std::string log = lines->All();
  EXPECT_NE(log.find("unexpected error in identity Check"), std::string::npos);
  EXPECT_NE(log.find("\"error\":\"connection refused\""), std::string::npos);
  EXPECT_NE(log.find("\"stack\""), std::string::npos);
}

// A storage whose database cannot be reached, as the SQL storages raise it.
class UnreachableAccounts : public storage::memory::AccountStorage {
 public:
  std::optional<vesk::Account> GetByName(const utils::Context&, const std::string&) override {
    // The text and the cause do different work: the cause lets Check recognise the failure, while
    // the text is what the log shows as the error.
    throw utils::Exception(utils::Error::WithCause("dial tcp: connection refused", storage::ErrDatabaseUnreachable));
  }
};

// The clients are still refused (the server answers "Authorization
// Violation"), and the log says why once, not once per client.
TEST_F(AuthTest, UnreachableDatabaseIsToldOnceAtWarn) {
  auth.AccountStorage = std::make_shared<UnreachableAccounts>();
  // All three checks go through the same VeskAuth, which remembers when it last told of the
  // failure. A new instance for each round would warn each time.
  for (int i = 0; i < 3; ++i) {
    auto r = Req();
    r.user = "x";
    r.pass = "y";
    EXPECT_EQ(auth.Check(r).kind, Kind::kRefuse);
  }
  const std::string log = lines->All();
  int told = 0;
  // The log holds one JSON object per line. Lines at debug level are skipped, so details about
  // each refusal may still be written there; any other line that mentions the database counts and
  // must be the one warning.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = nlohmann::json::parse(log.substr(start, end - start));
    if (line.value("message", "").find("database") == std::string::npos || line.value("level", "") == "debug") continue;
    ++told;
    EXPECT_EQ(line.value("level", ""), "warn") << line.dump();
    EXPECT_EQ(line.value("message", ""),
              "refusing clients (\"Authorization Violation\"): the database cannot be reached")
        << line.dump();
    EXPECT_EQ(line.value("error", ""), "dial tcp: connection refused") << line.dump();
  }
  EXPECT_EQ(told, 1) << log;
  EXPECT_EQ(log.find("unexpected error in identity Check"), std::string::npos) << log;
}

// Each case is built to fail at one particular step, with everything before it in order: the
// disabled account sends its right password, for example, and so gets as far as the status check.
// More than one error line for a refusal fails the test, and so does none.
TEST_F(AuthTest, EachRefusalIsOneErrorLineNamingTheConnection) {
  auto disabled = MakeAccount("off", vesk::Account::ACTOR, vesk::Account::DISABLED);
  passwords->Set(ctx, ID(disabled), "pw");
  auto known = MakeAccount("known", vesk::Account::ACTOR);
  passwords->Set(ctx, ID(known), "right");
  auto plain = Req();
  plain.tls = nullptr;
  auto session = Req();
  session.auth_token = "session#nope";
  auto stranger = Req();
  stranger.user = "nobody";
  stranger.pass = "x";
  auto wrong = Req();
  wrong.user = "known";
  wrong.pass = "wrong";
  auto off = Req();
  off.user = "off";
  off.pass = "pw";
  auto anon = Req();
  anon.user = "a.b";
  struct Case {
    AdmissionRequest req;
    std::string message;
  } cases[] = {
      {plain, "Non-TLS connection attempt"},
      {Req("t"), "error parsing client info"},
      {Req("t@4.0"), "Incompatible client version"},
      {session, "unknown session token"},
      {stranger, "unknown account"},
      {wrong, "invalid password"},
      {WithCert(Req(), "not-a-known-der"), "unknown certificate"},
      {off, "refusing a disabled account"},
      {anon, "anonymous user name is not a plain subject token"},
  };
  uint64_t cid = 100;
  for (auto& c : cases) {
    c.req.cid = ++cid;
    c.req.remote = "10.0.0." + std::to_string(cid) + ":4" + std::to_string(cid);
    // Remembers where this case's lines begin instead of clearing the buffer; the part after this
    // size is what the one Check added.
    size_t before = lines->All().size();
    ASSERT_EQ(auth.Check(c.req).kind, Kind::kRefuse) << c.message;
    std::string added = lines->All().substr(before);
    int errors = 0;
    for (size_t start = 0, end; (end = added.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = nlohmann::json::parse(added.substr(start, end - start));
      // Every line about the connection names it, the info lines too.
      EXPECT_EQ(line.value("remote-addr", ""), c.req.remote) << line.dump();
      // A line without the field yields 0, which no case uses as its cid, so a missing cid fails
      // just like a wrong one.
      EXPECT_EQ(line.value("cid", uint64_t{0}), cid) << line.dump();
      if (line.value("level", "") != "error") continue;
      ++errors;
      EXPECT_EQ(line.value("message", ""), c.message) << line.dump();
    }
    EXPECT_EQ(errors, 1) << c.message << ": " << added;
  }
}

}  // namespace
}  // namespace vesk::auth
