/*
 * Runs accepting and rejecting against an in-memory account store and a CA made for each test. The
 * fixture parses the CA, Make stores an account in a chosen state, and Accept calls the operation
 * with that CA. The tests look at both the returned account and the stored one, and they pin the
 * exact error texts, so rewording a message in the operations breaks them.
 */
#include "services/control/accounts.h"

#include <gtest/gtest.h>

#include "client/api/vesk.pb.h"
#include "client/tools/keys.h"
#include "storage/memory/memory.h"
#include "testutils/pki/pki.h"

namespace vesk::control {
namespace {

class AccountOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = testutils::MakeCA("", false);
    auto c = tools::ParsePEMCertificate(ca.cert_pem);
    auto k = tools::ParsePEMPrivateKey(ca.key_pem);
    // Checked before the moves below, which read values that a failed parse does not hold.
    ASSERT_TRUE(c.ok() && k.ok());
    ca_cert = std::move(*c);
    ca_key = std::move(*k);
  }
  api::UUID Make(vesk::Account::Status status, const std::string& csr) {
    vesk::Account a;
    a.set_name("acc");
    a.set_type(vesk::Account::ACTOR);
    a.set_status(status);
    a.set_csr(csr);
    // A marker: a test that finds it afterwards knows that no new certificate was written.
    a.set_cert("old cert");
    return api::MustUUIDFromBytes(accounts.Create(ctx, a)->id());
  }
  utils::Result<vesk::Account> Accept(const api::UUID& id) {
    return AccountAccept(ctx, accounts, ca_cert.get(), ca_key.get(), id, utils::Time::Now().Add(std::chrono::hours(48)));
  }

  utils::Context ctx = utils::Context::Background();
  storage::memory::AccountStorage accounts;
  testutils::KeyPair ca;
  tools::X509Ptr ca_cert;
  tools::EVPKey ca_key;
};

TEST_F(AccountOpsTest, AcceptSignsTheRequest) {
  std::string csr = testutils::MakeCSR(testutils::MakeKey(), "client-a");
  auto id = Make(vesk::Account::PENDING, csr);
  auto r = Accept(id);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status(), vesk::Account::ENABLED);
  EXPECT_EQ(r->csr(), "");
  auto stored = accounts.Get(ctx, id);
  EXPECT_EQ(stored->cert(), r->cert());
  auto cert = tools::ParsePEMCertificate(r->cert());
  ASSERT_TRUE(cert.ok());
  // Checks the signature against the CA's public key, so a certificate signed by another key fails
  // here.
  EXPECT_EQ(X509_verify(cert->get(), X509_get0_pubkey(ca_cert.get())), 1);
  EXPECT_EQ(r->cert().rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST_F(AccountOpsTest, AcceptRefusals) {
  std::string csr = testutils::MakeCSR(testutils::MakeKey(), "client-a");
  api::UUID missing = *api::UUIDV4();
  EXPECT_EQ(Accept(missing).error().message(), "no such account: " + missing.String());
  auto enabled = Make(vesk::Account::ENABLED, csr);
  EXPECT_EQ(Accept(enabled).error().message(), "invalid initial status ENABLED for 'Accept'");
  // An empty text, text that is no PEM, two blocks in a row, and one block of the wrong type.
  for (std::string bad : {std::string(""), std::string("garbage"), csr + csr,
                          tools::EncodePEM("CERTIFICATE", "x")}) {
    auto id = Make(vesk::Account::PENDING, bad);
    EXPECT_EQ(Accept(id).error().message(), "invalid CSR pem encoding");
    EXPECT_EQ(accounts.Get(ctx, id)->status(), vesk::Account::PENDING) << "nothing written";
  }
  // A request whose signature does not verify: flip a byte of its body.
  auto der = *tools::ParsePEM("CERTIFICATE REQUEST", csr);
  // The signature is the last field of a request, so the third byte from the end alters it and
  // leaves the structure readable.
  der[der.size() - 3] ^= 0x01;
  auto id = Make(vesk::Account::PENDING, tools::EncodePEM("CERTIFICATE REQUEST", der));
  auto r = Accept(id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(accounts.Get(ctx, id)->cert(), "old cert");
}

TEST_F(AccountOpsTest, Reject) {
  // Not PEM at all: rejecting works without decoding the request.
  auto id = Make(vesk::Account::PENDING, "some csr");
  auto r = AccountReject(ctx, accounts, id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status(), vesk::Account::DISABLED);
  EXPECT_EQ(accounts.Get(ctx, id)->csr(), "");
  // The first call left the account DISABLED, so the second no longer finds it PENDING.
  EXPECT_EQ(AccountReject(ctx, accounts, id).error().message(), "invalid initial status \"DISABLED\" for 'Reject'");
  api::UUID missing = *api::UUIDV4();
  EXPECT_EQ(AccountReject(ctx, accounts, missing).error().message(), "no such account: " + missing.String());
}

}  // namespace
}  // namespace vesk::control
