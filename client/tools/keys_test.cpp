#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "client/tools/keys.h"

namespace vesk::tools {
namespace {

std::string DER(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string DER(X509_REQ* req) {
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

EVPKey NewKey(const char* curve) { return EVPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  ASSERT_TRUE(ext);
  X509_add_ext(cert, ext.get(), -1);
}

// A self-signed P-521 authority with a subject key identifier.
struct Authority {
  EVPKey key = NewKey("P-521");
  X509Ptr cert{X509_new()};
  Authority() {
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test CA"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    X509_sign(cert.get(), key.get(), EVP_sha512());
  }
};

// A signing request for CN=account-1 with the given alternative names.
X509ReqPtr NewRequest(EVP_PKEY* key, const char* names, const EVP_MD* md = EVP_sha256()) {
  X509ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("account-1"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vesk"), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  if (names != nullptr) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names));
    X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  X509_REQ_sign(req.get(), key, md);
  return req;
}

std::string PrintText(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  X509_print_ex(bio.get(), cert, 0, 0);
  char* data;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string TempDir() {
  char dir[] = "/tmp/vesk-keys-XXXXXX";
  return mkdtemp(dir);
}

TEST(GetCSRHash, Fingerprints) {
  EXPECT_EQ(GetCSRHash("abc", false), "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D");
  EXPECT_EQ(GetCSRHash("", false), "");
  EXPECT_EQ(GetCSRHash("", true), "");

  auto key = NewKey("P-256");
  auto req = NewRequest(key.get(), "DNS:a.example");
  std::string der = DER(req.get());
  std::string pem = "leading text\n" + EncodePEM("CERTIFICATE REQUEST", der) + "trailing";
  EXPECT_EQ(GetCSRHash(pem, true), GetCSRHash(der, false));
  EXPECT_EQ(GetCSRHash(pem, true).size(), 59u);

  Authority ca;
  EXPECT_EQ(GetCSRHash(EncodePEM("CERTIFICATE", DER(ca.cert.get())), true), "");
  EXPECT_EQ(GetCSRHash("no block at all", true), "");
}

TEST(Keys, CreateReadBack) {
  auto a = CreatePrivateKey();
  auto b = CreatePrivateKey();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a.value(), b.value());
  EXPECT_TRUE(a->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << a.value();
  EXPECT_EQ(a->find("Proc-Type"), std::string::npos);

  auto key = ReadPEMPrivateKey(a.value());
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 521);
  auto again = PKeyToPEM(key->get());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), a.value());
  auto other = ParsePEMPrivateKey(b.value());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(EVP_PKEY_eq(key->get(), other->get()), 1);

  // The key text is SEC 1, as other tools read it.
  BIOPtr bio(BIO_new_mem_buf(a->data(), static_cast<int>(a->size())));
  EVPKey by_openssl(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(by_openssl);
  EXPECT_EQ(EVP_PKEY_eq(by_openssl.get(), key->get()), 1);
}

TEST(ReadPEM, Failures) {
  Authority ca;
  std::string cert_pem = EncodePEM("CERTIFICATE", DER(ca.cert.get()));
  std::string key_pem = CreatePrivateKey().value();

  auto as_key = ReadPEMPrivateKey(cert_pem);
  ASSERT_FALSE(as_key.ok());
  EXPECT_EQ(as_key.error().message(), "Invalid pem block type. Expected EC PRIVATE KEY, got:\nCERTIFICATE");
  auto as_cert = ReadPEMCertificate(key_pem);
  ASSERT_FALSE(as_cert.ok());
  EXPECT_EQ(as_cert.error().message(), "Invalid pem block type. Expected CERTIFICATE, got:\nEC PRIVATE KEY");

  EXPECT_EQ(ReadPEMCertificate("").error().message(), "Not a file nor a PEM block: ");
  EXPECT_EQ(ReadPEMCertificate("/no/such/file.pem").error().message(),
            "Not a file nor a PEM block: /no/such/file.pem");

  // A key whose BEGIN line is damaged is not echoed back.
  std::string damaged = key_pem;
  damaged.replace(0, 10, "----BEGIN");
  auto hidden = ReadPEMPrivateKey(damaged);
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error().message(), "Not a file nor a PEM block");
  // Nor a one-line text with a name longer than any file name can be, such
  // as a key body pasted without its markers.
  std::string body;
  for (char c : key_pem.substr(key_pem.find('\n') + 1, key_pem.find("-----END") - key_pem.find('\n') - 1)) {
    if (c != '\n') body += c;
  }
  std::replace(body.begin(), body.end(), '/', '_');
  EXPECT_EQ(ReadPEMPrivateKey(body).error().message(), "Not a file nor a PEM block");

  std::string bad_body = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ReadPEMCertificate(bad_body).error().message(), "Could not decode PEM data");

  // The type check finds the marker anywhere, the parser takes the first block.
  auto mixed = ReadPEMCertificate(key_pem + cert_pem);
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message().find("PRIVATE"), std::string::npos);
}

// The "EC PRIVATE KEY" label names the SEC 1 structure; a PKCS #8 body
// under it is refused, inline and from a file, and the text is not echoed.
TEST(ReadPEM, PKCS8BodyUnderTheECLabelIsRefused) {
  EVPKey key = NewKey("P-521");
  OpenSSLPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key.get()));
  ASSERT_TRUE(p8);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  ASSERT_GT(len, 0);
  std::string body(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  std::string pem = EncodePEM("EC PRIVATE KEY", body);

  const std::string want =
      "x509: failed to parse EC private key: a PKCS #8 key under the EC PRIVATE KEY label; the key must be in "
      "SEC 1 form";
  auto inline_key = ReadPEMPrivateKey(pem);
  ASSERT_FALSE(inline_key.ok());
  EXPECT_EQ(inline_key.error().message(), want);
  auto parsed = ParsePEMPrivateKey(pem);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), want);

  std::string dir = TempDir();
  std::string path = dir + "/pkcs8.pem";
  std::ofstream(path) << pem;
  auto from_file = ReadPEMPrivateKey(path);
  ASSERT_FALSE(from_file.ok());
  EXPECT_EQ(from_file.error().message(), want);

  // The same key in SEC 1 form reads, and bytes that are neither fail plainly.
  auto sec1 = PKeyToPEM(key.get());
  ASSERT_TRUE(sec1.ok());
  auto good = ReadPEMPrivateKey(sec1.value());
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(EVP_PKEY_eq(good->get(), key.get()), 1);
  auto junk = ReadPEMPrivateKey(EncodePEM("EC PRIVATE KEY", "not a key"));
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().message(), "x509: failed to parse EC private key");
  EXPECT_EQ(ERR_peek_error(), 0u);
  std::filesystem::remove_all(dir);
}

TEST(ReadPEM, FilesAndInlineOnly) {
  std::string dir = TempDir();
  Authority ca;
  std::string cert_pem = EncodePEM("CERTIFICATE", DER(ca.cert.get()));
  std::string path = dir + "/ca.pem";
  std::ofstream(path) << cert_pem;

  auto from_file = ReadPEMCertificate(path);
  ASSERT_TRUE(from_file.ok()) << from_file.error().message();
  EXPECT_EQ(X509_cmp(from_file->get(), ca.cert.get()), 0);
  auto inline_cert = ParsePEMCertificate(cert_pem);
  ASSERT_TRUE(inline_cert.ok());
  EXPECT_EQ(X509_cmp(inline_cert->get(), ca.cert.get()), 0);

  EXPECT_EQ(ReadPEMCertificate(dir).error().message(), "read " + dir + ": is a directory");

  // Values from the bus or storage are never opened as paths.
  auto not_opened = ParsePEMCertificate(path);
  ASSERT_FALSE(not_opened.ok());
  EXPECT_EQ(not_opened.error().message(), "Invalid pem block type. Expected CERTIFICATE, got:\n");

  EXPECT_TRUE(FileExists(path).value());
  EXPECT_FALSE(FileExists(dir + "/missing").value());
  EXPECT_FALSE(FileExists(path + "/below-a-file").ok());  // not a directory: an error, not "absent"
  std::filesystem::remove_all(dir);
}

TEST(CreateCertificateFromCSR, ClientCertificate) {
  Authority ca;
  auto client_key = NewKey("P-256");
  auto req = NewRequest(client_key.get(),
                        "DNS:a.example,DNS:b.example,IP:10.0.0.1,email:someone@example.com,URI:https://x.example");
  utils::Time not_after = utils::Time::FromUnix(utils::Time::Now().Unix() + 86400 * 30);
  auto before = utils::Time::Now().Unix();
  auto der = CreateCertificateFromCSR(DER(req.get()), ca.cert.get(), ca.key.get(), not_after);
  ASSERT_TRUE(der.ok()) << der.error().message();

  auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_verify(cert.get(), ca.key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA512);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_REQ_get_subject_name(req.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.cert.get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), client_key.get()), 1);

  // Exactly the requested DNS names and IP address.
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      got.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      ASSERT_EQ(ASN1_STRING_length(n->d.iPAddress), 4);
      got.push_back("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                    "." + std::to_string(ip[3]));
    } else {
      got.push_back("other");
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"DNS:a.example", "DNS:b.example", "IP:10.0.0.1"}));

  // Client authentication only; no key usage, no basic constraints.
  EXTENDED_KEY_USAGE* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_key_usage, -1), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  // The authority key identifier is the authority's subject key identifier.
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert.get());
  ASSERT_NE(aki, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(ca.cert.get())), 0);

  // Valid from the moment of issue to the given end; a 128-bit serial.
  int64_t nb = 0, na = 0;
  struct tm t;
  ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &t);
  nb = timegm(&t);
  ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &t);
  na = timegm(&t);
  EXPECT_GE(nb, before - 1);
  EXPECT_LE(nb, utils::Time::Now().Unix());
  EXPECT_EQ(na, not_after.Unix());
  BIGNUMPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  EXPECT_LE(BN_num_bits(serial.get()), 128);

  // The same as OpenSSL's own text form shows it.
  std::string text = PrintText(cert.get());
  EXPECT_NE(text.find("ecdsa-with-SHA512"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Client Authentication\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:a.example, DNS:b.example, IP Address:10.0.0.1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
  EXPECT_EQ(text.find("email"), std::string::npos) << text;
}

TEST(CreateCertificateFromCSR, Refusals) {
  Authority ca;
  auto client_key = NewKey("P-256");
  utils::Time not_after = utils::Time::FromUnix(utils::Time::Now().Unix() + 3600);

  // A request whose signature does not match its public key.
  auto req = NewRequest(client_key.get(), "DNS:a.example");
  std::string der = DER(req.get());
  auto other = NewKey("P-256");
  X509ReqPtr forged(X509_REQ_dup(req.get()));
  X509_REQ_set_pubkey(forged.get(), other.get());
  auto bad = CreateCertificateFromCSR(DER(forged.get()), ca.cert.get(), ca.key.get(), not_after);
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("does not verify"), std::string::npos) << bad.error().message();

  EXPECT_FALSE(CreateCertificateFromCSR("not der", ca.cert.get(), ca.key.get(), not_after).ok());
  auto wrong_key = NewKey("P-521");
  auto mismatch = CreateCertificateFromCSR(der, ca.cert.get(), wrong_key.get(), not_after);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "x509: provided PrivateKey doesn't match parent's PublicKey");
  EXPECT_FALSE(CreateCertificateFromCSR(der + "x", ca.cert.get(), ca.key.get(), not_after).ok());

  // SHA-1 signed requests are still accepted; no names gives no extension.
  auto sha1 = NewRequest(client_key.get(), nullptr, EVP_sha1());
  auto ok = CreateCertificateFromCSR(DER(sha1.get()), ca.cert.get(), ca.key.get(), not_after);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto* p = reinterpret_cast<const unsigned char*>(ok->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(ok->size())));
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), 0);
}

}  // namespace
}  // namespace vesk::tools
