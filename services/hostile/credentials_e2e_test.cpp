// Credentials after the operator changed them, on the built veskd over TLS:
// a reset account's name taken by an anonymous client, its old certificate
// still acting, sessions that outlive the secret they were taken with, and
// connections that keep the rights of an account that lost them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <nats/nats.h>

#include "client/api/busrpc/conn.h"
#include "client/api/busrpc/rpc.h"
#include "client/api/control/control.pb.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/api/vesk.services.h"
#include "client/tools/keys.h"
#include "services/clientapi/clientapi.h"
#include "services/registration/registration.h"
#include "services/testing/registration.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/account_storage.h"
#include "storage/session_storage.h"
#include "storage/sql/password.h"
#include "testutils/pki/pki.h"

namespace vesk::services::testing {
namespace {

// A fresh key's signing request for `name`.
std::string NewCSR(const std::string& name) { return testutils::MakeCSR(testutils::MakeKey(), name); }

bool Closed(const BusClient& c) { return natsConnection_IsClosed(c.nc->raw()); }

// The server's answer to a publication: its violation text, or "" when it
// let it through (it answers a refused one before the next PING's PONG).
std::string PublishRefusal(const BusClient& c, const std::string& subject) {
  const char* text = nullptr;
  natsConnection_GetLastError(c.nc->raw(), &text);
  const std::string before = text ? text : "";
  EXPECT_FALSE(c.nc->Publish(subject, "x"));
  EXPECT_FALSE(c.nc->Flush(std::chrono::seconds(10)));
  text = nullptr;
  natsConnection_GetLastError(c.nc->raw(), &text);
  const std::string after = text ? text : "";
  return after == before ? "" : after;
}

// The error record of a control reply ("TYPE: message"), or "" for an answer.
std::string ControlFailure(const utils::Result<busrpc::Msg>& reply) {
  if (!reply.ok()) return "no answer: " + reply.error().message();
  ::busrpc::Error e;
  if (reply->data.empty() || reply->data[0] != '\0' || !e.ParseFromString(reply->data.substr(1))) return "";
  return ::busrpc::Error::Type_Name(e.type()) + ": " + e.message();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class CredentialsTest : public ServeFixture {
 protected:
  CredentialsTest() : ServeFixture("/tmp/vesk-credentials.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    user = NewAccount("operator", vesk::Account::USER);
    ASSERT_TRUE(user);
    gw = NewAccount("gw", vesk::Account::GATEWAY);
    ASSERT_TRUE(gw);
    passwords = std::make_unique<sqlstorage::PasswordStorage>(storages_->db, logger::BaseLogger());
    passwords->Set(ctx, acc->ID(), "first-Secret");
    passwords->Set(ctx, user->ID(), "user-Secret");
    SetKey(acc->ID(), "keyOfAcc0123456789");
    Serve(serve_flags_);
    ASSERT_FALSE(acc->Connect(At()));
    ASSERT_FALSE(user->Connect(At()));
  }

  void SetKey(const api::UUID& id, const std::string& key) {
    vesk::Account stored = storages_->accounts->Get(ctx, id).value();
    stored.set_apikey(key);
    ASSERT_TRUE(storages_->accounts->Update(ctx, stored).ok());
  }

  // The operator's control call; its failure, or "".
  std::string Control(const std::string& method, const std::string& payload) {
    return ControlFailure(
        user->bus.conn->Request("vesk.default.control.account." + method, payload, std::chrono::seconds(10)));
  }
  std::string ControlOnID(const std::string& method, const api::UUID& id) {
    vesk::control::AccountIDRequest r;
    r.set_accountid(id.ToBytes());
    return Control(method, r.SerializeAsString());
  }
  std::string SetPassword(const api::UUID& id, const std::string& password) {
    vesk::control::AccountPasswordSetRequest r;
    r.set_accountid(id.ToBytes());
    r.set_password(password);
    return Control("passwordset", r.SerializeAsString());
  }

  // A session minted on this connection of the account.
  utils::Result<std::string> Mint(const BusClient& c, const api::UUID& id) {
    vesk::GetSessionTokenRequest req;
    req.set_expiresin(600);
    auto t = c.api->NewClientAPI(id.String()).GetSessionToken(req);
    if (!t.ok()) return t.error();
    return t->token();
  }

  // The gateway's connection on behalf of the account whose API key it gives.
  utils::Result<BusClient> ThroughGateway(const std::string& key) {
    auto co = TLSOptions(At(), "gw@3.0");
    co.cert_file = dir_ + "/gw-bridge.crt";
    co.key_file = dir_ + "/gw-bridge.key";
    std::ofstream(co.cert_file) << gw->account().cert();
    std::ofstream(co.key_file) << gw->KeyPEM();
    co.token = key;
    return Open(co, AccountInbox(acc->ID().String()));
  }

  // `veskd account list`'s standard output.
  std::string ListAccounts() {
    EXPECT_EQ(Run({"account", "list"}), 0);
    std::ifstream in(dir_ + "/run.out");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Changes made by the veskd commands reach the open connections within
  // 200 ms.
  std::vector<std::string> serve_flags_ = {"--auth-revalidate-interval=200ms"};
  utils::Context ctx = utils::Context::Background();
  std::unique_ptr<TestAccount> acc, user, gw;
  std::unique_ptr<sqlstorage::PasswordStorage> passwords;
};

TEST_F(CredentialsTest, AResetAccountTakesANewRequestOnlyFromItself) {
  ASSERT_EQ(Run({"account", "reset-cert", "acc"}), 0);

  // Anyone may name the account; its new request is not theirs to send.
  auto anon = ConnectAnonymous(At(), "taker");
  ASSERT_TRUE(anon.ok()) << anon.error().message();
  const std::string theirs = NewCSR("acc");
  ASSERT_NE(theirs, "");
  auto taken = anon->api->SvcRegistration->Register(RegistrationRequestOf("acc", theirs, {}));
  ASSERT_FALSE(taken.ok()) << "an anonymous request was stored for a reset account";
  EXPECT_EQ(RPCFailure(taken.error()), std::string("CLIENT: ") + registration::kResetNeedsAccount);
  EXPECT_EQ(storages_->accounts->Get(ctx, acc->ID())->csr(), "");

  // A new account still registers anonymously.
  auto fresh = anon->api->SvcRegistration->Register(RegistrationRequestOf("newcomer", NewCSR("newcomer"), {}));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->registrationstatus(), vesk::Registration::PENDING);

  // The owner, with its certificate, sends it; the operator sees whose it is.
  auto owner = ConnectWithCertificate(At(), acc->ID().String(), acc->account().cert(), acc->KeyPEM(), dir_, "acc");
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  const std::string own = NewCSR("acc");
  auto renewed = owner->api->SvcRegistration->Update(acc->ID().String(), RegistrationRequestOf("acc", own, {}));
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_EQ(renewed->registrationstatus(), vesk::Registration::PENDING);
  auto stored = storages_->accounts->Get(ctx, acc->ID());
  EXPECT_EQ(stored->csr(), own);
  EXPECT_EQ(stored->csrorigin(), vesk::Account::AUTHACCOUNT);
  const std::string listed = ListAccounts();
  EXPECT_NE(listed.find("Name: acc\nType: ACTOR\nStatus: PENDING\nCSR fingerprint: " + tools::GetCSRHash(own, true) +
                        "\nCSR origin: AUTHACCOUNT"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("Name: newcomer\nType: ACTOR\nStatus: PENDING\nCSR fingerprint: " +
                        tools::GetCSRHash(storages_->accounts->GetByName(ctx, "newcomer")->csr(), true) +
                        "\nCSR origin: ANONYMOUS"),
            std::string::npos)
      << listed;
}

TEST_F(CredentialsTest, AResetAccountsCertificateOnlyRegisters) {
  ASSERT_EQ(Run({"account", "reset-cert", "acc"}), 0);
  auto old = ConnectWithCertificate(At(), acc->ID().String(), acc->account().cert(), acc->KeyPEM(), dir_, "acc");
  ASSERT_TRUE(old.ok()) << old.error().message();

  // Its actors are not heard, and no session is given.
  const std::string output = "vesk.default.broker." + acc->ActorID("E").String() + ".output";
  EXPECT_EQ(PublishRefusal(*old, output), "Permissions Violation for Publish to \"" + output + "\"");
  auto minted = Mint(*old, acc->ID());
  ASSERT_FALSE(minted.ok());
  EXPECT_EQ(RPCFailure(minted.error()), std::string("CLIENT: ") + clientapi::kSessionNotEnabled);
  // Nor does its password give more.
  auto by_password = ConnectWithPassword(At(), acc->ID().String(), "acc", "first-Secret");
  ASSERT_TRUE(by_password.ok()) << by_password.error().message();
  EXPECT_EQ(PublishRefusal(*by_password, output), "Permissions Violation for Publish to \"" + output + "\"");

  // Registering again is what it may do.
  auto again = old->api->SvcRegistration->Update(acc->ID().String(), RegistrationRequestOf("acc", NewCSR("acc"), {}));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->registrationstatus(), vesk::Registration::PENDING);
}

// Each secret a session may be taken with; changing it ends the session and
// the sessions minted from it, and closes the connections that rest on it.
TEST_F(CredentialsTest, SessionsAndConnectionsEndWithTheirSecret) {
  struct Case {
    const char* what;
    std::function<utils::Result<BusClient>()> login;
    std::function<std::string()> change;
  } cases[] = {
      {"password changed", [&] { return ConnectWithPassword(At(), acc->ID().String(), "acc", "first-Secret"); },
       [&] { return SetPassword(acc->ID(), "second-Secret"); }},
      {"password removed", [&] { return ConnectWithPassword(At(), acc->ID().String(), "acc", "second-Secret"); },
       [&] { return SetPassword(acc->ID(), ""); }},
      {"API key renewed", [&] { return ThroughGateway("keyOfAcc0123456789"); },
       [&] { return ControlOnID("renew_apikey", acc->ID()); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = c.login();
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto parent = Mint(*first, acc->ID());
    ASSERT_TRUE(parent.ok()) << parent.error().message();
    auto by_parent = ConnectWithSession(At(), acc->ID().String(), *parent);
    ASSERT_TRUE(by_parent.ok()) << by_parent.error().message();
    auto child = Mint(*by_parent, acc->ID());
    ASSERT_TRUE(child.ok()) << child.error().message();
    auto by_child = ConnectWithSession(At(), acc->ID().String(), *child);
    ASSERT_TRUE(by_child.ok()) << by_child.error().message();

    ASSERT_EQ(c.change(), "");
    // The connections that rest on the secret are closed; the account's
    // certificate connection stays.
    for (const auto* conn : {&*first, &*by_parent, &*by_child}) {
      EXPECT_TRUE(Eventually([&] { return Closed(*conn); })) << "a connection outlived its secret";
    }
    EXPECT_FALSE(Closed(acc->bus));
    // Neither session logs in again.
    for (const auto& token : {*parent, *child}) {
      auto again = ConnectWithSession(At(), acc->ID().String(), token);
      EXPECT_FALSE(again.ok()) << "a session outlived its secret";
    }
    // A session of the certificate connection still logs in.
    auto own = Mint(acc->bus, acc->ID());
    ASSERT_TRUE(own.ok()) << own.error().message();
    EXPECT_TRUE(ConnectWithSession(At(), acc->ID().String(), *own).ok());
  }
}

// A change that takes the account's rights away closes its connections:
// made through the control service at once, made by the veskd commands
// within the revalidation interval.
TEST_F(CredentialsTest, ConnectionsCloseWhenTheAccountLosesItsRights) {
  // Reset by the veskd command: the certificate connection goes.
  ASSERT_EQ(Run({"account", "reset-cert", "acc"}), 0);
  EXPECT_TRUE(Eventually([&] { return Closed(acc->bus); })) << "the reset account's connection stayed open";

  // Deleted through the control service: every connection goes, the
  // certificate one and the one the operator's own password opened.
  auto other = NewAccount("other", vesk::Account::ACTOR, {{"X", vesk::Actor::WORKER}});
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->Connect(At()));
  auto by_password = ConnectWithPassword(At(), user->ID().String(), "operator", "user-Secret");
  ASSERT_TRUE(by_password.ok()) << by_password.error().message();
  ASSERT_EQ(ControlOnID("delete", other->ID()), "");
  EXPECT_TRUE(Eventually([&] { return Closed(other->bus); })) << "the deleted account's connection stayed open";
  EXPECT_FALSE(Closed(*by_password));
  EXPECT_FALSE(Closed(user->bus));
}

}  // namespace
}  // namespace vesk::services::testing

namespace vesk::services::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// Password guessing from one address (every test client is 127.0.0.1).
class PasswordGuessingTest : public CredentialsTest {
 protected:
  PasswordGuessingTest() {
    // Short delays keep the test short: 1 s after the two free failures,
    // then 2 s at most.
    serve_flags_.insert(serve_flags_.end(), {"--auth-password-delay=1s", "--auth-password-delay-max=2s",
                                             "--auth-password-user-delay-max=2s", "--auth-password-queue=4"});
  }

  utils::Result<BusClient> Guess(const std::string& password) {
    return ConnectWithPassword(At(), user->ID().String(), "operator", password);
  }
  utils::Result<BusClient> ByCertificate() {
    return ConnectWithCertificate(At(), acc->ID().String(), acc->account().cert(), acc->KeyPEM(), dir_);
  }
  // Sessions of the daemon waiting for a lock in the database.
  int WaitingForALock() {
    return std::stoi(storages_->Raw("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"));
  }
};

TEST_F(PasswordGuessingTest, GuessesFromOneAddressAreSlowedAndTheOwnerStillLogsIn) {
  // One guess after the other for 4 s.
  const auto window = std::chrono::seconds(4);
  const auto t0 = Clock::now();
  int answered = 0;
  while (Clock::now() - t0 < window) {
    auto c = Guess("guess-" + std::to_string(answered));
    EXPECT_FALSE(c.ok());
    ++answered;
  }
  const auto took = Since(t0);
  EXPECT_TRUE(WaitForLog("failed password login: the next ones from this address and for this user are delayed",
                         std::chrono::seconds(5)));
  const size_t checked = Count(Log(), "\"invalid password\"");
  std::cout << "password guessing: " << answered << " guesses answered and " << checked << " checked in "
            << took.count() << " ms (" << answered * 1000.0 / static_cast<double>(took.count()) << "/s)\n";
  // The two free failures at once, the next after 1 s, the one after it
  // 2 s later; each refused login is held about a second.
  EXPECT_LE(checked, 5u);
  EXPECT_LE(answered, 10);
  // A refusal is a refusal, whether checked or not; the log holds no
  // password.
  EXPECT_FALSE(server::testing::Has(Log(), "guess-1")) << Log();

  // The owner gets in once the delay has passed, and a right password
  // ends the series: a typo then costs nothing again.
  const auto t1 = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Guess("user-Secret").ok(); }, std::chrono::seconds(20))) << Log();
  std::cout << "the owner logged in " << Since(t1).count() << " ms after the guesses\n";
  EXPECT_FALSE(Guess("typo").ok());
  const auto t2 = Clock::now();
  auto right = Guess("user-Secret");
  EXPECT_TRUE(right.ok()) << right.error().message();
  EXPECT_LT(Since(t2), std::chrono::milliseconds(900)) << "a single failure after a success is not delayed";
}

TEST_F(PasswordGuessingTest, CertificateLoginsDoNotWaitBehindPasswordChecks) {
  auto timed = [&] {
    const auto t = Clock::now();
    auto c = ByCertificate();
    EXPECT_TRUE(c.ok()) << c.error().message();
    return Since(t);
  };
  std::chrono::milliseconds reference{0};
  for (int i = 0; i < 3; ++i) reference = std::max(reference, timed());

  // While guessers hammer the port, for the figures.
  std::atomic<bool> stop{false};
  std::atomic<int> guesses{0};
  std::vector<std::thread> guessers;
  const auto flood = Clock::now();
  for (int g = 0; g < 8; ++g) {
    guessers.emplace_back([&, g] {
      for (int i = 0; !stop.load(); ++i) {
        (void)Guess("flood-" + std::to_string(g) + "-" + std::to_string(i));
        ++guesses;
      }
    });
  }
  std::chrono::milliseconds during{0};
  EXPECT_TRUE(Eventually([&] { return guesses.load() >= 16; })) << Log();
  for (int i = 0; i < 3; ++i) during = std::max(during, timed());
  stop = true;
  for (auto& t : guessers) t.join();
  guessers.clear();
  const auto flooded = Since(flood);
  std::cout << "certificate login: " << reference.count() << " ms before, " << during.count()
            << " ms during 8 guessers (" << guesses.load() << " guesses answered in " << flooded.count() << " ms)\n";
  // The owner's login ends the series of failures the flood left.
  ASSERT_TRUE(Eventually([&] { return Guess("user-Secret").ok(); })) << Log();

  // Every password check now waits on the passwords table: more guesses
  // at once than the admission threads (16) and the database pool (10).
  auto lock = storages_->db->db().Begin(ctx);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  lock->Exec("LOCK TABLE passwords IN ACCESS EXCLUSIVE MODE");
  const size_t busy_before = Count(Log(), "too many password checks waiting");
  for (int g = 0; g < 24; ++g) {
    guessers.emplace_back([&, g] { EXPECT_FALSE(Guess("held-" + std::to_string(g)).ok()); });
  }
  ASSERT_TRUE(Eventually([&] { return WaitingForALock() >= 2; })) << Log();
  // They have all been answered (most after the daemon's 2 s for a
  // decision) while their checks still wait.
  for (auto& t : guessers) t.join();
  ASSERT_GE(WaitingForALock(), 2) << Log();
  const auto held = timed();
  std::cout << "certificate login while the password checks are held: " << held.count() << " ms\n";
  EXPECT_LT(held, std::max(reference * 10, std::chrono::milliseconds(1500))) << Log();
  // Those beyond the threads and the queue are refused at once, as a wrong
  // password is.
  EXPECT_GE(Count(Log(), "too many password checks waiting") - busy_before, 10u) << Log();

  lock->Rollback();
  // The owner, whose address has failed but twice since the last guesses
  // ended, logs in.
  ASSERT_TRUE(Eventually([&] { return Guess("user-Secret").ok(); }, std::chrono::seconds(20))) << Log();
}

}  // namespace
}  // namespace vesk::services::testing
