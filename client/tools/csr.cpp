/*
 * Builds and signs a certificate request for a key, a subject and a comma-separated host list, and
 * returns it as DER. ParseCertHosts sorts the hosts into IP addresses and DNS names; CreateCSR
 * turns both into one subject alternative name extension, DNS names first whatever their order in
 * the list. The subject, the public key and the extension must be in place before the signing
 * step, which covers them all.
 */
#include <arpa/inet.h>

#include <cstring>

#include <openssl/asn1.h>

#include "client/tools/keys.h"

namespace vesk::tools {

using utils::Error;

namespace {

using NamePtr = OpenSSLPtr<X509_NAME, X509_NAME_free>;

// An address as the certificate holds it: IPv4 (also IPv4-mapped IPv6) in
// 4 bytes, any other IPv6 in 16. Empty when text is no address.
std::string ParseIP(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return "";
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kMapped, sizeof kMapped) == 0) return std::string(reinterpret_cast<char*>(buf) + 12, 4);
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// Names are built by hand: the text form of the extension refuses an
// empty DNS name, which an empty host list must give.
bool PushName(GENERAL_NAMES* names, int type, const std::string& value) {
  // On success names owns the new entry; on failure everything made here is freed and names is
  // unchanged. type must be GEN_DNS or GEN_IPADD, as any type but GEN_DNS gets an octet string.
  GENERAL_NAME* gen = GENERAL_NAME_new();
  if (gen == nullptr) return false;
  ASN1_STRING* str = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (str == nullptr ||
      ASN1_STRING_set(str, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size())) != 1) {
    ASN1_STRING_free(str);
    GENERAL_NAME_free(gen);
    return false;
  }
  // From here gen owns str, so the failure path below frees gen alone; freeing str too would be a
  // double free.
  GENERAL_NAME_set0_value(gen, type, str);
  if (sk_GENERAL_NAME_push(names, gen) <= 0) {
    GENERAL_NAME_free(gen);
    return false;
  }
  return true;
}

// A plain UTF8String type, not an MBSTRING one: those go through the
// attribute size table, which refuses the empty organisation some callers
// give.
bool AddEntry(X509_NAME* name, const char* field, const std::string& value) {
  // The length is passed explicitly because -1 would mean a null-terminated string. The last two
  // arguments append the entry as a name component of its own, so two organizations become two
  // separate O entries in the given order.
  return X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

CertHosts ParseCertHosts(std::string_view hosts) {
  CertHosts out;
  size_t start = 0;
  while (true) {
    size_t comma = hosts.find(',', start);
    std::string part(hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (std::string ip = ParseIP(part); !ip.empty()) {
      out.ips.push_back(std::move(ip));
    } else {
      out.dns_names.push_back(std::move(part));
    }
    // Tested only after the part is stored, so that the text behind the last comma, or a list
    // without commas, is kept. After a trailing comma start equals the length, which substr still
    // accepts.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

utils::Result<std::string> CreateCSR(EVP_PKEY* key, std::string_view hosts, const CSRSubject& subject) {
  if (key == nullptr) return Error::New("x509: no private key");
  CertHosts parsed = ParseCertHosts(hosts);

  X509ReqPtr req(X509_REQ_new());
  // Version 0 is how the encoding writes version 1, the one defined for certificate requests.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return OpenSSLError("x509: cannot make the request");

  NamePtr name(X509_NAME_new());
  if (!name) return OpenSSLError("x509: cannot make the subject");
  for (const auto& org : subject.organization) {
    if (!AddEntry(name.get(), "O", org)) return OpenSSLError("x509: invalid organization");
  }
  // An empty common name is left out entirely, whereas an empty organization above still makes an
  // entry.
  if (!subject.common_name.empty() && !AddEntry(name.get(), "CN", subject.common_name)) {
    return OpenSSLError("x509: invalid common name");
  }
  if (X509_REQ_set_subject_name(req.get(), name.get()) != 1) return OpenSSLError("x509: cannot set the subject");
  if (X509_REQ_set_pubkey(req.get(), key) != 1) return OpenSSLError("x509: cannot set the public key");

  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return OpenSSLError("x509: cannot make the alternative names");
  for (const auto& dns : parsed.dns_names) {
    if (!PushName(names.get(), GEN_DNS, dns)) return OpenSSLError("x509: invalid DNS name");
  }
  for (const auto& ip : parsed.ips) {
    if (!PushName(names.get(), GEN_IPADD, ip)) return OpenSSLError("x509: invalid IP address");
  }
  X509ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return OpenSSLError("x509: cannot encode the alternative names");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (exts == nullptr) return OpenSSLError("x509: cannot make the extensions");
  // X509_REQ_add_extensions encodes the stack into an attribute of the request, so neither exts
  // nor ext is needed afterwards.
  bool added = sk_X509_EXTENSION_push(exts, ext.get()) > 0 && X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_free(exts);  // the extension itself stays owned by ext
  if (!added) return OpenSSLError("x509: cannot add the alternative names");

  if (X509_REQ_sign(req.get(), key, EVP_sha512()) <= 0) return OpenSSLError("x509: cannot sign the request");
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself; it is copied into out and must be released
  // with OPENSSL_free.
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return OpenSSLError("x509: cannot encode the request");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace vesk::tools
