#include "utils/certs/cert.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "utils/text.h"

namespace vesk::utils {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
void FreeGeneralNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using GensPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeGeneralNames>>;

// The text of the library's latest failure, or `fallback`.
std::string SSLError(const std::string& fallback) {
  unsigned long e = ERR_get_error();
  std::string s = fallback;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  ERR_clear_error();
  return s;
}

// The bytes of the first PEM block of the text, whatever its type.
Result<std::string> FirstPEMBlock(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error::New("no PEM block found");
  }
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

Result<X509Ptr> ParseCertPEM(const std::string& pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!c) return Error::New(SSLError("x509: malformed certificate"));
  return c;
}

// A SEC 1 "EC PRIVATE KEY" block.
Result<PKeyPtr> ParseECKeyPEM(const std::string& pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  PKeyPtr k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der->size())));
  if (!k) return Error::New(SSLError("x509: failed to parse EC private key"));
  return k;
}

const EVP_MD* HashFor(EVP_PKEY* key) {
  if (EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
    int bits = EVP_PKEY_bits(key);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

Error AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Error::New(SSLError("x509: cannot add extension"));
  return {};
}

std::string NameDER(X509_NAME* n) {
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(n, &out);
  if (len <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return s;
}

}  // namespace

CertHosts parseCertHosts(std::string_view hosts) {
  CertHosts out;
  for (const std::string& h : Split(hosts, ",")) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
      out.ips.push_back(h);
    } else {
      out.dns.push_back(h);
    }
  }
  return out;
}

Result<std::string> CreateCert(const CertRequest& req) {
  if (req.key == nullptr) return Error::New("x509: no private key given");
  ERR_clear_error();

  BNPtr max(BN_new()), serial(BN_new());
  if (!max || !serial || BN_lshift(max.get(), BN_value_one(), 128) != 1 || BN_rand_range(serial.get(), max.get()) != 1) {
    return Error::WithCause("failed to generate serial number: " + SSLError("random source failed"),
                            Error::New("random source failed"));
  }

  CertHosts hosts = parseCertHosts(req.hosts);

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Error::New(SSLError("x509: cannot make a certificate"));
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  if (sn == nullptr) return Error::New(SSLError("x509: cannot set the serial number"));

  NamePtr subject(X509_NAME_new());
  for (const auto& org : req.organisations) {
    if (X509_NAME_add_entry_by_txt(subject.get(), "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(org.data()), static_cast<int>(org.size()),
                                   -1, 0) != 1) {
      return Error::New(SSLError("x509: cannot set the subject"));
    }
  }
  X509_set_subject_name(cert.get(), subject.get());
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(req.not_before.Unix())) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(req.not_after.Unix())) == nullptr) {
    return Error::New(SSLError("x509: cannot set the validity"));
  }
  if (X509_set_pubkey(cert.get(), req.key) != 1) return Error::New(SSLError("x509: cannot set the public key"));

  // The issuer: the signer's certificate, or the certificate itself.
  X509Ptr signer_cert;
  if (!req.signer_cert_pem.empty()) {
    auto c = ParseCertPEM(req.signer_cert_pem);
    if (!c) return Error::WithCause("failed to load the specified signer certificate: " + c.error().message(), c.error());
    signer_cert = std::move(*c);
  }
  PKeyPtr signer_key;
  if (!req.signer_key_pem.empty()) {
    auto k = ParseECKeyPEM(req.signer_key_pem);
    if (!k) return Error::WithCause("failed to load the specified signer private key: " + k.error().message(), k.error());
    signer_key = std::move(*k);
  }
  X509* issuer = signer_cert ? signer_cert.get() : cert.get();
  EVP_PKEY* sign_key = signer_key ? signer_key.get() : req.key;
  if (signer_cert && X509_check_private_key(signer_cert.get(), sign_key) != 1) {
    ERR_clear_error();
    return Error::New("x509: provided PrivateKey doesn't match parent's PublicKey");
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  std::string ku = "critical,digitalSignature,keyEncipherment";
  if (req.is_ca) ku += ",keyCertSign";
  if (Error e = AddExt(cert.get(), &ctx, NID_key_usage, ku.c_str())) return e;
  if (Error e = AddExt(cert.get(), &ctx, NID_ext_key_usage,
                       req.ext_key_usage == ExtKeyUsage::ServerAuth ? "serverAuth" : "clientAuth")) {
    return e;
  }
  if (Error e = AddExt(cert.get(), &ctx, NID_basic_constraints, req.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE")) {
    return e;
  }
  if (req.is_ca) {
    if (Error e = AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash")) return e;
  }
  // The issuer's key identifier, when the issuer is another certificate
  // that has one.
  if (signer_cert && NameDER(X509_get_subject_name(issuer)) != NameDER(subject.get()) &&
      X509_get0_subject_key_id(issuer) != nullptr) {
    if (Error e = AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")) return e;
  }
  if (!hosts.dns.empty() || !hosts.ips.empty()) {
    // Built name by name: host texts never go through a configuration parser.
    GensPtr gens(sk_GENERAL_NAME_new_null());
    for (const auto& d : hosts.dns) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(gens.get(), g);
    }
    for (const auto& ip : hosts.ips) {
      unsigned char buf[16];
      int len = inet_pton(AF_INET, ip.c_str(), buf) == 1 ? 4 : 16;
      if (len == 16) inet_pton(AF_INET6, ip.c_str(), buf);
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, buf, len);
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      sk_GENERAL_NAME_push(gens.get(), g);
    }
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return Error::New(SSLError("x509: cannot add the subject alternative names"));
    }
  }

  if (X509_sign(cert.get(), sign_key, HashFor(sign_key)) <= 0) return Error::New(SSLError("x509: signing failed"));

  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return Error::New(SSLError("x509: cannot encode the certificate"));
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace vesk::utils
