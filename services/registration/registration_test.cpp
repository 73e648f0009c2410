// Registration over TLS against veskd serve, as a client program does it:
// anonymously by name, then as the accepted account itself.
#include "services/registration/registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/api/busrpc/rpc.h"
#include "client/api/services/client.h"
#include "client/api/uuid.h"
#include "client/api/vesk.services.h"
#include "client/tools/keys.h"
#include "services/testing/daemon.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/account_storage.h"
#include "storage/actor_storage.h"
#include "testutils/pg/pg.h"
#include "testutils/pki/pki.h"

namespace vesk::registration {
namespace {

using services::testing::ActorSpec;
using services::testing::ExpectRefused;
using services::testing::RegistrationRequestOf;

class RegistrationTest : public services::testing::ServeFixture {
 protected:
  RegistrationTest() : ServeFixture("/tmp/vesk-registration.") {}
};

// The refused names fall into three groups: characters outside the account-name alphabet, of which
// the dot, "*" and ">" separate or match tokens in NATS subjects, texts that read as a UUID, and
// method tokens. "deadbeef" passes because it is hexadecimal but far too short for a UUID. The
// 34-character name is refused although x is no hex digit: without its first and last characters,
// 32 hex digits remain.
TEST(AccountName, RefusesWhatCouldStandForAnotherAccount) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"acc1", true},
      {"Some_Name-2", true},
      {"deadbeef", true},
      {"", false},
      {"bad name", false},
      {"a.b", false},
      {"a*", false},
      {"a>", false},
      {"0123456789abcdef0123456789abcdef", false},
      {"01234567-89ab-cdef-0123-456789abcdef", false},
      {"x0123456789abcdef0123456789abcdefx", false},
      {"whoami", false},
      {"getactors", false},
      {"getsessiontoken", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptableAccountName(c.name), c.ok) << "'" << c.name << "'";
}

// Each case compares the whole message, which shows both the stage that refused the text and that
// nothing of the text is echoed.
TEST(CSR, OnlyOneVerifyingSigningRequestPasses) {
  const std::string key = testutils::MakeKey();
  const std::string csr = testutils::MakeCSR(key, "acc1");
  auto der = tools::ParsePEM("CERTIFICATE REQUEST", csr);
  ASSERT_TRUE(der.ok()) << der.error().message();
  // The signature is the request's last field: its last byte changed, the
  // request still reads but no longer verifies.
  std::string tampered = *der;
  // Flipping one bit keeps the size, so every DER length still fits and only the signature check
  // can fail.
  tampered.back() ^= 0x01;
  // Three bytes short, the outer DER length runs past the end, so the request is refused as
  // unreadable before its signature matters.
  std::string truncated = der->substr(0, der->size() - 3);
  // The same bytes under another label, so that the label alone decides the case.
  const std::string as_cert = tools::EncodePEM("CERTIFICATE", *der);
  const std::string not_one = "invalid certificate signing request: not one \"CERTIFICATE REQUEST\" PEM block";
  // The "too long" case pads a valid request with blank lines, which are allowed around a block.
  // It adds 16384 - n + 1 of them to n bytes, 16385 in all, so the size is its one defect, by a
  // single byte.
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"valid", csr, ""},
      {"with blank lines around", "\n\n" + csr + "\n \n", ""},
      {"any text", "hello", not_one},
      {"blanks only", " \n", not_one},
      {"text before", "junk\n" + csr, not_one},
      {"text after", csr + "junk\n", not_one},
      {"two requests", csr + csr, not_one},
      {"a certificate block", as_cert, not_one},
      {"a request and a certificate", csr + as_cert, not_one},
      {"broken base64", "-----BEGIN CERTIFICATE REQUEST-----\n!!!!\n-----END CERTIFICATE REQUEST-----\n", not_one},
      {"a header", "-----BEGIN CERTIFICATE REQUEST-----\nProc-Type: 4,ENCRYPTED\n\n" +
                       csr.substr(csr.find('\n') + 1), not_one},
      {"not a request inside", tools::EncodePEM("CERTIFICATE REQUEST", "junk bytes"),
       "invalid certificate signing request: not a DER signing request"},
      {"truncated", tools::EncodePEM("CERTIFICATE REQUEST", truncated),
       "invalid certificate signing request: not a DER signing request"},
      {"trailing bytes", tools::EncodePEM("CERTIFICATE REQUEST", *der + "xx"),
       "invalid certificate signing request: not a DER signing request"},
      {"bad signature", tools::EncodePEM("CERTIFICATE REQUEST", tampered),
       "invalid certificate signing request: its signature does not verify"},
      {"too long", std::string(kMaxCSRSize - csr.size() + 1, '\n') + csr,
       "invalid certificate signing request: longer than 16384 bytes"},
  };
  for (const auto& c : cases) {
    utils::Error err = CheckCSR(c.text);
    // No error becomes the empty text, so one comparison covers accepted and refused cases.
    EXPECT_EQ(err ? err.message() : "", c.error) << c.what;
  }
}

// One account is taken through its whole life, and each stage builds on the rows left by the one
// before: refused names, pending, accepted, an actor added by the account itself, reset, renewal,
// rejection. Stages cannot be moved or dropped without changing what the later ones expect.
TEST_F(RegistrationTest, AnonymousThenAccepted) {
  Serve();
  auto anon = services::testing::ConnectAnonymous(At(), "u1");
  ASSERT_TRUE(anon.ok()) << anon.error().message();
  // This client stays anonymous to the end of the test, also after acc1 is accepted.
  auto& reg = *anon->api->SvcRegistration;
  // The key is kept because acc1 later connects with the certificate issued for csr1. The key of
  // csr2 is thrown away: csr2 is stored and compared, but no certificate made from it is ever
  // used.
  const std::string key1 = testutils::MakeKey();
  const std::string csr1 = testutils::MakeCSR(key1, "acc1");
  const std::string csr2 = testutils::MakeCSR(testutils::MakeKey(), "acc1");
  auto ctx = utils::Context::Background();

  for (const std::string name : {"bad name", "0123456789abcdef0123456789abcdef", "whoami", "", "a.b"}) {
    ExpectRefused(reg.Register(RegistrationRequestOf(name, csr1, {})).error(), ::busrpc::Error::CLIENT,
                  "invalid account name: '" + name + "'");
  }
  // The refused names came with a valid signing request, so an empty list shows that the name is
  // checked before anything is written.
  EXPECT_TRUE(storages_->accounts->List(ctx).empty());

  const std::vector<ActorSpec> actors{{"E", vesk::Actor::EMITTER}, {"W", vesk::Actor::WORKER}};
  auto first = reg.Register(RegistrationRequestOf("acc1", csr1, actors));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->registrationstatus(), vesk::Registration::PENDING);
  // A pending account gets neither its own certificate nor the daemon's.
  EXPECT_EQ(first->signedcertificate(), "");
  EXPECT_EQ(first->serverca(), "");
  // IDs travel as the 16 raw bytes of the UUID, not as its text form.
  ASSERT_EQ(first->id().size(), 16u);
  const api::UUID acc1 = api::MustUUIDFromBytes(first->id());
  ASSERT_EQ(first->actorlist_size(), 2);
  for (const auto& a : first->actorlist()) {
    EXPECT_EQ(a.status(), vesk::Actor::PENDING) << a.name();
    EXPECT_EQ(a.id().size(), 16u);
    // The kind is looked up by name, so the test does not depend on the order of the actors in the
    // reply.
    EXPECT_EQ(a.kind(), a.name() == "E" ? vesk::Actor::EMITTER : vesk::Actor::WORKER);
  }
  auto stored = storages_->accounts->Get(ctx, acc1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status(), vesk::Account::PENDING);
  EXPECT_EQ(stored->csr(), csr1);
  // The origin of the request is stored with it, here a caller that had only a name.
  EXPECT_EQ(stored->csrorigin(), vesk::Account::ANONYMOUS);
  for (const auto& a : storages_->actors->ListAccount(ctx, acc1)) EXPECT_EQ(a.status(), vesk::Actor::PENDING);

  // The same request again changes nothing; another signing request waits
  // for the operator.
  auto again = reg.Register(RegistrationRequestOf("acc1", csr1, actors));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->registrationstatus(), vesk::Registration::PENDING);
  EXPECT_EQ(again->id(), first->id());
  EXPECT_EQ(again->actorlist_size(), 2);
  ExpectRefused(reg.Register(RegistrationRequestOf("acc1", csr2, actors)).error(), ::busrpc::Error::CLIENT,
                "CSR validation already pending. Accept or reject first");
  // The refusal must also leave the stored request alone: an operator who accepts now signs csr1,
  // not a later caller's key.
  EXPECT_EQ(storages_->accounts->Get(ctx, acc1)->csr(), csr1);

  // Another account naming acc1's actor is refused before anything is
  // stored, its new actor included.
  ExpectRefused(
      reg.Register(RegistrationRequestOf("acc2", csr2, {{"F"}, {"E"}})).error(), ::busrpc::Error::CLIENT,
      "00000000-0000-0000-0000-000000000000: Actor E is attached to a different account (" + acc1.String() + ")");
  // F comes before E in the request, so checking and storing actor by actor would have left F
  // behind. The nil UUID that opens the message stands for the anonymous caller.
  EXPECT_FALSE(storages_->accounts->GetByName(ctx, "acc2"));
  EXPECT_FALSE(storages_->actors->GetByName(ctx, "F"));

  ASSERT_EQ(Accept("acc1"), 0);
  EnableActors(acc1.String());
  // Repeating the unchanged request is how an anonymous client learns the decision. The account is
  // no longer pending, yet csr1 is not taken for a new request.
  auto accepted = reg.Register(RegistrationRequestOf("acc1", csr1, actors));
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->registrationstatus(), vesk::Registration::ACCEPTED);
  EXPECT_EQ(accepted->id(), first->id());
  EXPECT_EQ(accepted->signedcertificate(), storages_->accounts->Get(ctx, acc1)->cert());
  EXPECT_TRUE(tools::ParsePEMCertificate(accepted->signedcertificate()).ok());
  for (const auto& a : accepted->actorlist()) EXPECT_EQ(a.status(), vesk::Actor::ENABLED) << a.name();
  // The daemon's certificate as exactly one block, the very certificate.
  const std::string& ca = accepted->serverca();
  EXPECT_EQ(ca.find("-----BEGIN CERTIFICATE-----"), 0u) << ca;
  // The search starts at 1 to skip the header found at 0, so a hit would be a second block.
  EXPECT_EQ(ca.find("-----BEGIN", 1), std::string::npos) << ca;
  auto ca_der = tools::ParsePEM("CERTIFICATE", ca);
  auto file_der = tools::ReadPEM("CERTIFICATE", dir_ + "/certs/ServerCA.crt");
  ASSERT_TRUE(ca_der.ok() && file_der.ok());
  // Comparing the decoded bytes leaves out differences in PEM line breaks.
  EXPECT_EQ(*ca_der, *file_der);

  // Anonymously, nobody adds actors to the accepted account any more.
  auto more = actors;
  // E and W are already registered and were accepted in the same request above, so Z alone causes
  // the refusal.
  more.push_back({"Z"});
  ExpectRefused(reg.Register(RegistrationRequestOf("acc1", csr1, more)).error(), ::busrpc::Error::CLIENT,
                "account acc1 is no longer pending: its new actors are registered by the account itself");
  EXPECT_FALSE(storages_->actors->GetByName(ctx, "Z"));

  // As itself, an accepted account cannot slip a new signing request in.
  auto self = services::testing::ConnectWithCertificate(At(), acc1.String(), accepted->signedcertificate(), key1, dir_);
  ASSERT_TRUE(self.ok()) << self.error().message();
  ExpectRefused(self->api->SvcRegistration->Update(acc1.String(), RegistrationRequestOf("acc1", csr2, actors)).error(),
                ::busrpc::Error::CLIENT,
                "to renew an account cert, you must first run 'veskctl account reset-cert <account>'");
  // Without one it learns its state and adds an actor.
  auto update = self->api->SvcRegistration->Update(acc1.String(),
                                                   RegistrationRequestOf("acc1", "", {{"C", vesk::Actor::CONSUMER}}));
  ASSERT_TRUE(update.ok()) << update.error().message();
  EXPECT_EQ(update->registrationstatus(), vesk::Registration::ACCEPTED);
  // The request names only C, but the reply lists all the actors of the account: E, W and C.
  EXPECT_EQ(update->actorlist_size(), 3);
  auto c = storages_->actors->GetByName(ctx, "C");
  ASSERT_TRUE(c);
  // An accepted account does not make its new actors enabled: C waits for its own decision.
  EXPECT_EQ(c->status(), vesk::Actor::PENDING);
  EXPECT_EQ(api::MustUUIDFromBytes(c->accountid()), acc1);

  // A renewal: reset, a new request, rejected; the account keeps the
  // certificate it had, and registration says so.
  const std::string old_cert = accepted->signedcertificate();
  ASSERT_EQ(Run({"account", "reset-cert", "acc1"}), 0);
  // Not from anyone: from the account itself, with its old certificate.
  ExpectRefused(reg.Register(RegistrationRequestOf("acc1", csr2, actors)).error(), ::busrpc::Error::CLIENT,
                kResetNeedsAccount);
  // The reset emptied the stored request, and the refused one did not fill it.
  EXPECT_EQ(storages_->accounts->Get(ctx, acc1)->csr(), "");
  // The old certificate still admits the account after the reset, and without that it could not
  // send its renewal.
  auto reset = services::testing::ConnectWithCertificate(At(), acc1.String(), old_cert, key1, dir_);
  ASSERT_TRUE(reset.ok()) << reset.error().message();
  auto renewal = reset->api->SvcRegistration->Update(acc1.String(), RegistrationRequestOf("acc1", csr2, actors));
  ASSERT_TRUE(renewal.ok()) << renewal.error().message();
  EXPECT_EQ(renewal->registrationstatus(), vesk::Registration::PENDING);
  EXPECT_EQ(storages_->accounts->Get(ctx, acc1)->csr(), csr2);
  ASSERT_EQ(Run({"account", "reject", "acc1"}), 0);
  // The status follows from the certificate still held, not from the last decision: the rejected
  // renewal leaves old_cert in place, so the answer is ACCEPTED. The anonymous caller may ask
  // because it sends no signing request.
  auto rejected_renewal = reg.Register(RegistrationRequestOf("acc1", "", actors));
  ASSERT_TRUE(rejected_renewal.ok()) << rejected_renewal.error().message();
  EXPECT_EQ(rejected_renewal->registrationstatus(), vesk::Registration::ACCEPTED);
  EXPECT_EQ(rejected_renewal->signedcertificate(), old_cert);

  // Rejected without ever holding a certificate.
  const std::string csr3 = testutils::MakeCSR(testutils::MakeKey(), "acc3");
  ASSERT_TRUE(reg.Register(RegistrationRequestOf("acc3", csr3, {})).ok());
  ASSERT_EQ(Run({"account", "reject", "acc3"}), 0);
  auto rejected = reg.Register(RegistrationRequestOf("acc3", csr3, {}));
  ASSERT_TRUE(rejected.ok()) << rejected.error().message();
  EXPECT_EQ(rejected->registrationstatus(), vesk::Registration::REJECTED);
  EXPECT_EQ(rejected->signedcertificate(), "");
  EXPECT_EQ(rejected->serverca(), "");
}

// Many anonymous clients at once sending junk signing requests: none of
// them leaves a row, and registrations with valid requests still work
// during and after the flood.
TEST_F(RegistrationTest, AFloodOfJunkSigningRequestsLeavesNoRows) {
  Serve();
  // Made once for "good" and sent under many account names: registration does not require the
  // subject of the request to match the name.
  const std::string csr = testutils::MakeCSR(testutils::MakeKey(), "good");
  const std::string junk_der = *tools::ParsePEM("CERTIFICATE REQUEST", csr) + "x";
  // The empty entry at index 0 is a marker for "send the valid request", not junk. The other five
  // fail for different reasons: no PEM, no DER inside, a trailing byte, two blocks, and 65536
  // bytes where 16384 are allowed.
  const std::vector<std::string> junk{"", "not a CSR", tools::EncodePEM("CERTIFICATE REQUEST", "junk"),
                                      tools::EncodePEM("CERTIFICATE REQUEST", junk_der), csr + csr,
                                      std::string(64 * 1024, 'A')};
  constexpr int kClients = 4, kPerClient = 150;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0}, other{0};
  for (int t = 0; t < kClients; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // out of scope.
    threads.emplace_back([&, t] {
      auto anon = services::testing::ConnectAnonymous(At(), "flood" + std::to_string(t));
      if (!anon.ok()) {
        // A client that cannot connect counts all its requests as failures, so the totals below
        // cannot pass by accident.
        other += kPerClient;
        return;
      }
      for (int i = 0; i < kPerClient; ++i) {
        // Distinct names, so that no refusal comes from a name taken already.
        const std::string name = "j" + std::to_string(t) + "x" + std::to_string(i);
        const std::string& text = junk[i % junk.size()];
        if (text.empty()) {
          // A valid name with a valid request now and then, in the flood.
          auto ok = anon->api->SvcRegistration->Register(RegistrationRequestOf(name, csr, {{name + "a"}}));
          if (!ok.ok()) ++other;
          continue;
        }
        auto r = anon->api->SvcRegistration->Register(RegistrationRequestOf(name, text, {{name + "a"}}));
        const ::busrpc::Error* e = r.ok() ? nullptr : busrpc::AsRPCError(r.error());
        // Only a CLIENT error whose message starts with the signing request text counts as
        // refused. A time-out, an internal error or an accepted junk request goes to the other
        // counter, which must end at zero.
        if (e && e->type() == ::busrpc::Error::CLIENT &&
            e->message().rfind("invalid certificate signing request", 0) == 0) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The marker comes up at i = 0, 6, ..., 144, so the division rounds up: (150 + 6 - 1) / 6 = 25
  // valid requests per client. Four clients then make 4 * 125 = 500 refusals.
  const int valid_per_client = (kPerClient + static_cast<int>(junk.size()) - 1) / static_cast<int>(junk.size());
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(refused.load(), kClients * (kPerClient - valid_per_client));

  auto ctx = utils::Context::Background();
  // 4 * 25 = 100 accounts, and as many actors, since each valid request names exactly one. A row
  // left by a refused request would raise either count.
  EXPECT_EQ(storages_->accounts->List(ctx).size(), static_cast<size_t>(kClients * valid_per_client));
  EXPECT_EQ(storages_->actors->List(ctx).size(), static_cast<size_t>(kClients * valid_per_client));

  auto anon = services::testing::ConnectAnonymous(At(), "after");
  ASSERT_TRUE(anon.ok()) << anon.error().message();
  auto after = anon->api->SvcRegistration->Register(RegistrationRequestOf("after", csr, {}));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->registrationstatus(), vesk::Registration::PENDING);
}

// On the daemon's own connection, which admission would not stop from
// naming any account.
class RegistrationDaemonTest : public testutils::PgTest {};

TEST_F(RegistrationDaemonTest, UpdateOfAnUnknownOrMalformedAccount) {
  auto d = services::testing::InProcessDaemon::Start(Dsn());
  ASSERT_TRUE(d.ok()) << d.error().message();
  api::Client c((*d)->Conn());
  // The text is no UUID, so the call fails while reading the ID. Only the start of the message is
  // compared, as the rest describes the parse error.
  auto bad = c.SvcRegistration->Update("not-an-id", RegistrationRequestOf("x", "", {}));
  ASSERT_FALSE(bad.ok());
  const ::busrpc::Error* e = busrpc::AsRPCError(bad.error());
  ASSERT_NE(e, nullptr) << bad.error().message();
  EXPECT_EQ(e->type(), ::busrpc::Error::CLIENT);
  EXPECT_EQ(e->message().rfind("invalid accountID: ", 0), 0u) << e->message();
  // A fresh random UUID is well formed, so this call gets past the parsing and fails at the lookup
  // of the account.
  const api::UUID unknown = *api::UUIDV4();
  ExpectRefused(c.SvcRegistration->Update(unknown.String(), RegistrationRequestOf("x", "", {{"A"}})).error(),
                ::busrpc::Error::CLIENT, "no such account " + unknown.String());
  auto store = services::testing::Storages::Open(Dsn(), false);
  ASSERT_TRUE(store.ok()) << store.error().message();
  // The request named a new actor, which must not be stored for an account that does not exist.
  EXPECT_FALSE((*store)->actors->GetByName(utils::Context::Background(), "A"));
}

}  // namespace
}  // namespace vesk::registration
