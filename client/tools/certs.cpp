/*
 * Issues a client certificate from a DER signing request: CreateCertificateFromCSR checks the
 * authority's key pair and the request, fills a new certificate, adds its extensions, signs it and
 * returns the DER form. Only the subject, the public key and the DNS and IP names carry over from
 * the request; other extensions it asks for are left out. The signature covers what was set before
 * it, so signing must stay the last change to the certificate.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include "client/tools/keys.h"

namespace vesk::tools {

using utils::Error;

namespace {

// The digest that goes with the authority's key, as TLS stacks expect:
// SHA-512 for P-521, SHA-384 for P-384, SHA-256 otherwise; none for
// Ed25519, which hashes by itself.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return nullptr;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    int bits = EVP_PKEY_get_bits(key);
    // P-521 reports 521 bits and stops here; P-384 reports 384, fails this test and passes the
    // next; P-256 falls through to SHA-256.
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

// The request's DNS names and IP addresses; other name kinds are dropped.
utils::Result<GeneralNamesPtr> RequestedNames(X509_REQ* req) {
  GeneralNamesPtr out(sk_GENERAL_NAME_new_null());
  // The stack is a fresh allocation owned by this function, so each return after the null check
  // has to free it. A null stack gives an empty list, not an error.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  if (exts == nullptr) return out;
  int at = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
  if (at >= 0) {
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, at))));
    if (!names) {
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
      return OpenSSLError("x509: cannot parse the subject alternative names of the request");
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
      if (n->type != GEN_DNS && n->type != GEN_IPADD) continue;
      // A copy, because names and its elements go away at the end of this block while out is
      // returned.
      sk_GENERAL_NAME_push(out.get(), GENERAL_NAME_dup(n));
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

// value must be the OpenSSL structure that belongs to nid, such as GENERAL_NAMES for the
// alternative names; the void pointer hides a mismatch from the compiler. X509_add_ext stores its
// own copy, so ext can be freed on return.
Error AddExtension(X509* cert, int nid, int critical, void* value) {
  X509ExtPtr ext(X509V3_EXT_i2d(nid, critical, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSSLError("x509: cannot add an extension");
  return {};
}

}  // namespace

utils::Result<std::string> CreateCertificateFromCSR(std::string_view csr_der, X509* ca, EVP_PKEY* ca_key,
                                                    const utils::Time& not_after) {
  if (ca == nullptr || ca_key == nullptr) return Error::New("x509: no certificate authority");
  // A mismatched key would sign certificates that never verify.
  if (X509_check_private_key(ca, ca_key) != 1) {
    // The failed check leaves entries in the thread's OpenSSL error queue; the fixed text below
    // does not use them, and a later call could mistake them for its own.
    ERR_clear_error();
    return Error::New("x509: provided PrivateKey doesn't match parent's PublicKey");
  }
  auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())));
  if (!req) return OpenSSLError("x509: cannot parse certificate request");
  // d2i moves p past what it parsed: with 2 stray bytes after a 300-byte request, p stops at 300
  // of 302 and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(csr_der.data()) + csr_der.size()) {
    return Error::New("x509: trailing data");
  }
  // Borrowed from req, as subject is further down, so req has to outlive their use.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr) return OpenSSLError("x509: cannot read the public key of the request");
  // The request is signed with the key it asks to certify, so this shows that the requester holds
  // the private half of pub.
  if (X509_REQ_verify(req.get(), pub) != 1) {
    return OpenSSLError("x509: the signature of the certificate request does not verify");
  }

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return OpenSSLError("cannot draw a serial number");
  // The bytes are read as an unsigned number, so the serial is never negative; with the top bit
  // set, DER puts a zero byte in front, 17 bytes in all.
  BIGNUMPtr serial_bn(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  ASN1IntegerPtr serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial) return OpenSSLError("cannot encode the serial number");

  X509Ptr cert(X509_new());
  if (!cert) return OpenSSLError("x509: cannot make a certificate");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_set_subject_name(cert.get(), subject) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1 || X509_set_pubkey(cert.get(), pub) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after.Unix())) == nullptr) {
    return OpenSSLError("x509: cannot fill the certificate");
  }

  auto names = RequestedNames(req.get());
  if (!names.ok()) return names.error();
  if (sk_GENERAL_NAME_num(names->get()) > 0) {
    // Without a subject the names are all there is: they must be critical.
    int critical = X509_NAME_entry_count(subject) == 0 ? 1 : 0;
    if (auto err = AddExtension(cert.get(), NID_subject_alt_name, critical, names->get())) return err;
  }

  OpenSSLPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) <= 0) {
    return OpenSSLError("x509: cannot make the extended key usage");
  }
  if (auto err = AddExtension(cert.get(), NID_ext_key_usage, 0, eku.get())) return err;

  // An authority without a subject key identifier gives a certificate without this extension;
  // verifiers then find the issuer by name.
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca)) {
    AuthorityKeyIdPtr aki(AUTHORITY_KEYID_new());
    if (!aki) return OpenSSLError("x509: cannot make the authority key identifier");
    aki->keyid = ASN1_OCTET_STRING_dup(ski);
    if (aki->keyid == nullptr) return OpenSSLError("x509: cannot make the authority key identifier");
    if (auto err = AddExtension(cert.get(), NID_authority_key_identifier, 0, aki.get())) return err;
  }

  if (X509_sign(cert.get(), ca_key, DigestFor(ca_key)) <= 0) return OpenSSLError("x509: cannot sign the certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return OpenSSLError("x509: cannot encode the certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace vesk::tools
