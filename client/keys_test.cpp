#include "client/keys.h"

#include <optional>

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include "client/errors.h"
#include "client/tools/keys.h"
#include "testutils/pki/pki.h"

namespace vesk::client {
namespace {

// Key material in memory, counting saves; a save can be made to fail.
struct MemoryKeys : KeyMaterial {
  tools::EVPKey key;
  std::optional<std::string> csr;
  bool has_certificate = true;
  int saves = 0;
  vesk::utils::Error save_error;

  EVP_PKEY* PrivateKey() const override { return key.get(); }
  bool HasCSR() const override { return csr.has_value(); }
  vesk::utils::Error SetPrivKey(tools::EVPKey k) override {
    key = std::move(k);
    ++saves;
    return save_error;
  }
  vesk::utils::Error SetCSR(std::string der) override {
    csr = std::move(der);
    ++saves;
    return save_error;
  }
  vesk::utils::Error ClearCertificate() override {
    has_certificate = false;
    ++saves;
    return save_error;
  }
};

tools::X509ReqPtr ParseRequest(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return tools::X509ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

std::string Entry(X509_REQ* req, int nid) {
  X509_NAME* name = X509_REQ_get_subject_name(req);
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "<none>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// The alternative names as "DNS:<name>" and "IP:<n> bytes".
std::vector<std::string> AltNames(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  int at = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
  if (at >= 0) {
    tools::GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, at))));
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      int type = 0;
      auto* s = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), i), &type));
      std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      out.push_back(type == GEN_DNS ? "DNS:" + v : "IP:" + std::to_string(v.size()) + " bytes");
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

TEST(CreateKey, MakesAP521KeyAndRefusesToReplaceOneUnlessForced) {
  MemoryKeys tls;
  ASSERT_FALSE(CreateKey(tls, false));
  ASSERT_NE(tls.key, nullptr);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(tls.key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr),
            1);
  EXPECT_STREQ(group, "secp521r1");
  auto pem = tools::PKeyToPEM(tls.key.get());
  ASSERT_TRUE(pem.ok());
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *pem;

  EVP_PKEY* first = tls.key.get();
  std::string first_pem = *pem;
  EXPECT_TRUE(CreateKey(tls, false).Is(ErrAlreadyExists));
  EXPECT_EQ(CreateKey(tls, false).message(), "Key or Certificate already exists");
  EXPECT_EQ(tls.key.get(), first);
  EXPECT_EQ(tls.saves, 1);

  ASSERT_FALSE(CreateKey(tls, true));
  EXPECT_NE(*tools::PKeyToPEM(tls.key.get()), first_pem) << "force makes a new key";
  EXPECT_EQ(tls.saves, 2);
  EXPECT_TRUE(tls.has_certificate) << "a new key leaves the certificate alone";
}

TEST(CreateCSR, HoldsTheSubjectAndHostsAndIsSignedWithSHA512) {
  MemoryKeys tls;
  ASSERT_FALSE(CreateKey(tls, false));
  ASSERT_FALSE(CreateCSR(tls, "localhost", "vesk", "veskctl", false));
  ASSERT_TRUE(tls.csr.has_value());
  EXPECT_FALSE(tls.has_certificate) << "the certificate of the old request is cleared";

  auto req = ParseRequest(*tls.csr);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(Entry(req.get(), NID_organizationName), "vesk");
  EXPECT_EQ(Entry(req.get(), NID_commonName), "veskctl");
  EXPECT_EQ(AltNames(req.get()), std::vector<std::string>{"DNS:localhost"});
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA512);
  EXPECT_EQ(X509_REQ_verify(req.get(), tls.key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), tls.key.get()), 1);

  // The daemon's authority signs it.
  auto ca = testutils::MakeCA();
  auto ca_cert = tools::ParsePEMCertificate(ca.cert_pem);
  auto ca_key = tools::ParsePEMPrivateKey(ca.key_pem);
  ASSERT_TRUE(ca_cert.ok() && ca_key.ok());
  auto cert = tools::CreateCertificateFromCSR(*tls.csr, ca_cert->get(), ca_key->get(),
                                              vesk::utils::Time::Now().Add(std::chrono::hours(24)));
  EXPECT_TRUE(cert.ok()) << cert.error().message();

  // An empty organisation (the full-environment runner's accounts) is kept
  // as an empty entry, and still signed.
  ASSERT_FALSE(CreateCSR(tls, "localhost", "", "acme", true));
  auto bare = ParseRequest(*tls.csr);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(Entry(bare.get(), NID_organizationName), "");
  EXPECT_EQ(Entry(bare.get(), NID_commonName), "acme");
  cert = tools::CreateCertificateFromCSR(*tls.csr, ca_cert->get(), ca_key->get(),
                                         vesk::utils::Time::Now().Add(std::chrono::hours(24)));
  EXPECT_TRUE(cert.ok()) << cert.error().message();
  ASSERT_FALSE(CreateCSR(tls, "localhost", "vesk", "veskctl", true));

  EXPECT_TRUE(CreateCSR(tls, "other", "vesk", "veskctl", false).Is(ErrAlreadyExists));
  EXPECT_EQ(AltNames(ParseRequest(*tls.csr).get()), std::vector<std::string>{"DNS:localhost"});
  ASSERT_FALSE(CreateCSR(tls, "other", "vesk", "veskctl", true));
  EXPECT_EQ(AltNames(ParseRequest(*tls.csr).get()), std::vector<std::string>{"DNS:other"});
}

TEST(CreateCSR, HostListsBecomeDNSNamesAndAddresses) {
  MemoryKeys tls;
  ASSERT_FALSE(CreateKey(tls, false));
  struct Case {
    std::string hosts;
    std::vector<std::string> names;
  };
  for (const Case& c : {
           Case{"", {"DNS:"}},
           Case{"localhost,127.0.0.1", {"DNS:localhost", "IP:4 bytes"}},
           Case{"::1,a, b,,::ffff:10.0.0.1", {"DNS:a", "DNS: b", "DNS:", "IP:16 bytes", "IP:4 bytes"}},
       }) {
    ASSERT_FALSE(CreateCSR(tls, c.hosts, "vesk", "veskctl", true)) << c.hosts;
    auto req = ParseRequest(*tls.csr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(AltNames(req.get()), c.names) << "hosts '" << c.hosts << "'";
  }
}

TEST(CreateCSR, NeedsAKeyAndReportsAFailedSave) {
  MemoryKeys tls;
  EXPECT_EQ(CreateCSR(tls, "localhost", "vesk", "veskctl", false).message(), "no private key: create one first");
  EXPECT_FALSE(tls.csr.has_value());

  ASSERT_FALSE(CreateKey(tls, false));
  tls.save_error = vesk::utils::Error::New("disk full");
  EXPECT_EQ(CreateCSR(tls, "localhost", "vesk", "veskctl", false).message(), "disk full");
  EXPECT_TRUE(tls.csr.has_value()) << "a value set in memory stays when its save fails";
  EXPECT_TRUE(tls.has_certificate) << "nothing more is done after a failed save";
}

}  // namespace
}  // namespace vesk::client
