#include "utils/certs/cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vesk::utils {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key NewKey() { return Key(EVP_EC_gen("P-521")); }

std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The SEC 1 form, "EC PRIVATE KEY".
  PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, n);
  BIO_free(b);
  return s;
}

Cert Parse(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return c;
}

std::string Name(const X509_NAME* n) {
  char buf[256];
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

std::vector<std::string> SANs(X509* c) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + "bytes");
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

CertRequest CARequest(EVP_PKEY* key, ExtKeyUsage eku) {
  CertRequest r;
  r.key = key;
  r.is_ca = true;
  r.ext_key_usage = eku;
  r.hosts = "bus1,10.0.0.5";
  r.not_before = Time::Now();
  r.not_after = r.not_before.Add(std::chrono::hours(24 * 365));
  r.organisations = {"Vesk"};
  return r;
}

TEST(CreateCert, SelfSignedAuthority) {
  Key key = NewKey();
  auto pem = CreateCert(CARequest(key.get(), ExtKeyUsage::ServerAuth));
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  Cert c = Parse(*pem);
  ASSERT_TRUE(c);
  EXPECT_EQ(X509_get_version(c.get()), 2);
  EXPECT_EQ(Name(X509_get_subject_name(c.get())), "/O=Vesk");
  EXPECT_EQ(Name(X509_get_issuer_name(c.get())), "/O=Vesk");
  EXPECT_EQ(X509_verify(c.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(c.get()), NID_ecdsa_with_SHA512);
  EXPECT_EQ(X509_check_ca(c.get()), 1);
  EXPECT_EQ(X509_get_key_usage(c.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(c.get()), uint32_t(XKU_SSL_SERVER));
  EXPECT_NE(X509_get0_subject_key_id(c.get()), nullptr);
  EXPECT_EQ(X509_get0_authority_key_id(c.get()), nullptr);
  EXPECT_EQ(SANs(c.get()), (std::vector<std::string>{"DNS:bus1", "IP:4bytes"}));
  // Serial numbers are random.
  auto pem2 = CreateCert(CARequest(key.get(), ExtKeyUsage::ServerAuth));
  Cert c2 = Parse(*pem2);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(c.get()), X509_get0_serialNumber(c2.get())), 0);
}

TEST(CreateCert, SignedByAnAuthority) {
  Key ca_key = NewKey();
  auto ca_pem = CreateCert(CARequest(ca_key.get(), ExtKeyUsage::ClientAuth));
  ASSERT_TRUE(ca_pem.ok());
  Key leaf_key = NewKey();
  CertRequest r = CARequest(leaf_key.get(), ExtKeyUsage::ClientAuth);
  r.is_ca = false;
  r.hosts = "acme";
  r.organisations = {"acme-org"};
  r.signer_cert_pem = *ca_pem;
  r.signer_key_pem = KeyPEM(ca_key.get());
  auto pem = CreateCert(r);
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  Cert c = Parse(*pem);
  Cert ca = Parse(*ca_pem);
  EXPECT_EQ(X509_verify(c.get(), ca_key.get()), 1);
  EXPECT_EQ(Name(X509_get_issuer_name(c.get())), "/O=Vesk");
  EXPECT_EQ(Name(X509_get_subject_name(c.get())), "/O=acme-org");
  EXPECT_EQ(X509_check_ca(c.get()), 0);
  EXPECT_EQ(X509_get_key_usage(c.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(c.get()), uint32_t(XKU_SSL_CLIENT));
  ASSERT_NE(X509_get0_authority_key_id(c.get()), nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(c.get()), X509_get0_subject_key_id(ca.get())), 0);
}

TEST(CreateCert, BadSignerMaterial) {
  Key key = NewKey();
  CertRequest r = CARequest(key.get(), ExtKeyUsage::ClientAuth);
  r.signer_cert_pem = "not a pem block";
  auto res = CreateCert(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().rfind("failed to load the specified signer certificate: ", 0), 0u);

  auto ca = CreateCert(CARequest(key.get(), ExtKeyUsage::ClientAuth));
  r.signer_cert_pem = *ca;
  r.signer_key_pem = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  res = CreateCert(r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().rfind("failed to load the specified signer private key: ", 0), 0u);

  // A signer key that does not belong to the signer certificate.
  Key other = NewKey();
  r.signer_key_pem = KeyPEM(other.get());
  EXPECT_FALSE(CreateCert(r).ok());
}

TEST(ParseCertHosts, SplitsAddressesFromNames) {
  struct Case {
    const char* in;
    std::vector<std::string> ips, dns;
  } cases[] = {
      {"bus1,10.0.0.5", {"10.0.0.5"}, {"bus1"}},
      {"bus1, 10.0.0.5", {}, {"bus1", " 10.0.0.5"}},
      {"::1,fe80::1,host", {"::1", "fe80::1"}, {"host"}},
      {"", {}, {""}},
      {"a,,b", {}, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    CertHosts h = parseCertHosts(c.in);
    EXPECT_EQ(h.ips, c.ips) << c.in;
    EXPECT_EQ(h.dns, c.dns) << c.in;
  }
}

}  // namespace
}  // namespace vesk::utils
